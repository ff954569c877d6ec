// A review comment as the service saved it, and the reply every request of
// the comment store receives: {"version": 1, "comments": [...]}, the room's
// saved comments in the service's order.
//
// Reading is lenient where the service may be older or newer than the
// player: other keys are ignored, a bad date reads as the moment of reading,
// and a comment that breaks a rule is left out while the others are kept.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "conference/editorial/editorial_review_fields.hpp"
#include "platform/data/calendar_fields.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

struct SavedEditorialComment {
  std::string id;
  std::string wireID;
  std::string authorIdentity;
  std::string authorName;
  std::string content;
  std::optional<std::string> timecode;
  EditorialReviewFields review;
  bool resolved = false;
  std::optional<std::string> resolvedBy;
  platform::SystemTime createdAt;

  // The comments of a valid reply (none for an invalid one). `now` is the
  // date of a comment whose "createdAt" is no date.
  static std::optional<std::vector<SavedEditorialComment>> decodeList(std::span<const std::uint8_t> body,
                                                                      platform::SystemTime now);
  // One comment object; none when it breaks a rule.
  static std::optional<SavedEditorialComment> fromWireObject(const platform::Json& value, platform::SystemTime now);

  friend bool operator==(const SavedEditorialComment&, const SavedEditorialComment&) = default;
};

}  // namespace qel::conference
