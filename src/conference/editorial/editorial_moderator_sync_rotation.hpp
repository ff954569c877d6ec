// Which moderator a late joiner asks for the drawing history next: one at a
// time, in ascending identity order, at most four per campaign.
//
// A plain value of the drawing service: main thread only, no lock.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qel::conference {

struct EditorialModeratorSyncRotation {
  static constexpr std::size_t kMaximumCandidates = 4;

  std::vector<std::string> candidates;  // in the order they are asked
  std::vector<std::string> attempted;   // in the order asked

  // A new campaign: the first four distinct identities in ascending order.
  void reset(std::span<const std::string> moderators);
  // Further moderators, in ascending order, while fewer than four are
  // candidates; the campaign and its attempts go on.
  void merge(std::span<const std::string> moderators);
  // The moderator to ask now (recorded as attempted), or none when four
  // have been asked or every candidate has.
  std::optional<std::string> next();
};

}  // namespace qel::conference
