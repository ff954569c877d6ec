/*
 * Prunes a folder of session reports, judging age by file name and not by file time. Entries whose
 * names parse and which are this user's regular files are collected, sorted newest first, and
 * unlinked from position `kept` onwards.
 */
#include "core/session_report_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace qel::core {
namespace {

struct ReportName {
  std::uint64_t seconds = 0;
  // 1 stands for a name without a suffix, so it ranks as older than "-2" of the same second.
  std::uint64_t count = 1;
  std::filesystem::path path;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits always fit in 64 bits unsigned; twenty might not.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters, as in "12x".
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "qel-session-<seconds>.json" or "qel-session-<seconds>-<n>.json".
std::optional<ReportName> parseReportName(const std::filesystem::path& path) {
  constexpr std::string_view kPrefix = "qel-session-";
  constexpr std::string_view kSuffix = ".json";
  const auto name = path.filename().string();
  const std::string_view text(name);
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return std::nullopt;
  const auto stem = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  const auto dash = stem.find('-');
  const auto seconds = decimal(stem.substr(0, dash));
  // Without a dash, substr took the whole stem, so a plain name is checked here too.
  if (!seconds) return std::nullopt;
  if (dash == std::string_view::npos) return ReportName{*seconds, 1, path};
  const auto count = decimal(stem.substr(dash + 1));
  // The writer's suffixes start at 2, so "-0" and "-1" are not report names.
  if (!count || *count < 2) return std::nullopt;
  return ReportName{*seconds, *count, path};
}

bool isOwnRegularFile(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at a link itself instead of its target, so links fail the regular-file test.
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::size_t keepNewestSessionReports(const std::filesystem::path& directory, std::size_t kept) {
  std::vector<ReportName> reports;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    auto report = parseReportName(it->path());
    if (report && isOwnRegularFile(report->path)) reports.push_back(std::move(*report));
  }
  // Also keeps begin() + kept below from passing the end.
  if (reports.size() <= kept) return 0;
  std::ranges::sort(reports, [](const ReportName& a, const ReportName& b) {
    // Compares seconds first, then counts: (100, 2), (100, 1), (99, 5).
    return std::tie(a.seconds, a.count) > std::tie(b.seconds, b.count);
  });
  std::size_t removed = 0;
  for (auto it = reports.begin() + static_cast<std::ptrdiff_t>(kept); it != reports.end(); ++it) {
    if (::unlink(it->path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace qel::core
