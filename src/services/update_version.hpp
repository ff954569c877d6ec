// A release's version as the update feed writes it: one to four dot-separated
// numbers ("1", "1.4", "1.4.2", "1.4.2.7"), optionally followed by a
// pre-release part ("-beta.2") and build metadata ("+20261215").
//
// Ordering: the numbers first, a missing number counting as 0 ("1.4" equals
// "1.4.0"); at equal numbers a pre-release sorts below the release, and two
// pre-releases compare identifier by identifier (numbers numerically and
// below words, words by bytes, a shorter list first when it is a prefix).
// Build metadata never changes the order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::services {

struct UpdateVersion {
  std::vector<std::uint32_t> numbers;   // one to four
  std::vector<std::string> preRelease;  // empty for a release

  // Absent for anything that is not such a version (spaces, a leading "v",
  // empty parts, numbers over nine digits, a fifth number ...).
  static std::optional<UpdateVersion> parse(std::string_view text);

  friend std::strong_ordering operator<=>(const UpdateVersion& a, const UpdateVersion& b);
  friend bool operator==(const UpdateVersion& a, const UpdateVersion& b) { return (a <=> b) == 0; }
};

}  // namespace qel::services
