#pragma once

#include <cstddef>
#include <filesystem>

namespace qel::core {

// How many session reports a folder keeps: every sending session leaves one
// behind, and a shared temporary folder would otherwise collect them without
// end. The newest are the ones a person reading about a recent session wants.
inline constexpr std::size_t kKeptSessionReports = 20;

// Removes this user's session reports ("qel-session-<seconds>.json" and
// "qel-session-<seconds>-<n>.json", regular files only) from `directory`
// beyond the newest `kept`, ordered by their names' seconds and counts. Links,
// other users' files and names of any other form are left alone; a file that
// cannot be removed is skipped. Returns how many were removed.
std::size_t keepNewestSessionReports(const std::filesystem::path& directory, std::size_t kept = kKeptSessionReports);

}  // namespace qel::core
