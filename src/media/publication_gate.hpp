// Gates that keep a late result from overwriting a newer one when work
// completes out of order across threads. Plain values: their owner mutates
// them under its own lock (or on its own thread).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace qel::media {

// Admits revisions that do not go back; an equal revision is admitted again.
struct MonotonicPublicationGate {
  std::uint64_t latestRevision = 0;

  bool admit(std::uint64_t revision) {
    if (revision < latestRevision) return false;
    latestRevision = revision;
    return true;
  }
};

// Ordered by epoch, then sequence, both unsigned.
struct OrderedPublicationToken {
  std::uint64_t epoch = 0;
  std::uint64_t sequence = 0;

  friend auto operator<=>(const OrderedPublicationToken&, const OrderedPublicationToken&) = default;
};

// Admits only tokens strictly after the latest admitted one.
struct StrictOrderedPublicationGate {
  std::optional<OrderedPublicationToken> latest;

  bool admit(const OrderedPublicationToken& token) {
    if (latest && !(token > *latest)) return false;
    latest = token;
    return true;
  }
};

}  // namespace qel::media
