// Where a colour media item went and how healthy the relay fan-out is: the
// values the hybrid transport and the stream sender report to each other.
//
// Thread note: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace qel::transport {

// An option set on one byte.
struct ColourMediaDestinations {
  // Bit 0 stands for the direct leg and bit 1 for the relay, so 3 means both and 0 means none.
  std::uint8_t rawValue = 0;

  static constexpr ColourMediaDestinations direct() { return {1}; }
  static constexpr ColourMediaDestinations relay() { return {2}; }

  constexpr bool isEmpty() const { return rawValue == 0; }
  // Asks for all bits of `other`, not just one of them: direct alone does not contain direct |
  // relay. The empty set is contained in every set.
  constexpr bool contains(ColourMediaDestinations other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr bool isSubset(ColourMediaDestinations of) const { return (rawValue & ~of.rawValue) == 0; }
  constexpr bool isDisjoint(ColourMediaDestinations with) const { return (rawValue & with.rawValue) == 0; }

  constexpr ColourMediaDestinations operator|(ColourMediaDestinations other) const {
    // The operands are promoted to int, and brace initialisation refuses to narrow an int back to
    // a byte without the cast.
    return {std::uint8_t(rawValue | other.rawValue)};
  }
  constexpr ColourMediaDestinations operator&(ColourMediaDestinations other) const {
    return {std::uint8_t(rawValue & other.rawValue)};
  }
  constexpr ColourMediaDestinations operator^(ColourMediaDestinations other) const {
    return {std::uint8_t(rawValue ^ other.rawValue)};
  }
  constexpr ColourMediaDestinations subtracting(ColourMediaDestinations other) const {
    // The complement is taken as an int with its high bits set; the AND with a byte clears them
    // again. 3 minus relay (2) leaves 1.
    return {std::uint8_t(rawValue & ~other.rawValue)};
  }
  constexpr void insert(ColourMediaDestinations member) { rawValue |= member.rawValue; }
  constexpr void remove(ColourMediaDestinations member) { rawValue &= std::uint8_t(~member.rawValue); }

  friend constexpr bool operator==(ColourMediaDestinations, ColourMediaDestinations) = default;
};

// Keeps what was intended apart from what was accepted, so a reader can tell a leg that refused
// the item from one that was not asked to carry it.
struct ColourMediaDeliveryResult {
  ColourMediaDestinations destinations;  // the legs the item was meant for
  bool directAccepted = false;
  bool relayAccepted = false;
  bool relayRequired = false;  // the relay leg was mandatory (fan-out required)

  // One word: destinations in bits 0-7, then one byte per flag.
  constexpr std::uint32_t packed() const {
    // For example both legs intended (3), direct accepted, relay refused but required gives
    // 0x01000103. The flags are widened before the shift so that the top byte is shifted as an
    // unsigned value.
    return std::uint32_t(destinations.rawValue) | (std::uint32_t(directAccepted) << 8) |
           (std::uint32_t(relayAccepted) << 16) | (std::uint32_t(relayRequired) << 24);
  }
  static constexpr ColourMediaDeliveryResult unpacked(std::uint32_t word) {
    // Any non-zero byte reads as true, so a word whose flag bytes hold other values than 0 and 1
    // does not pack back to the same word.
    return {ColourMediaDestinations{std::uint8_t(word & 0xFF)}, ((word >> 8) & 0xFF) != 0, ((word >> 16) & 0xFF) != 0,
            ((word >> 24) & 0xFF) != 0};
  }

  constexpr bool includesRelay() const { return destinations.contains(ColourMediaDestinations::relay()); }
  constexpr bool anyAccepted() const { return directAccepted || relayAccepted; }
  // Each leg that matters must have accepted, while anyAccepted() is content with one. A required
  // relay counts even when it is not among the destinations: destinations direct, directAccepted
  // true, relayRequired true and relayAccepted false is incomplete. An item with no destination is
  // incomplete whatever the flags say.
  constexpr bool isComplete() const {
    if (destinations.isEmpty()) return false;
    const bool directDone = !destinations.contains(ColourMediaDestinations::direct()) || directAccepted;
    const bool relayDone = !(relayRequired || includesRelay()) || relayAccepted;
    return directDone && relayDone;
  }

  friend constexpr bool operator==(const ColourMediaDeliveryResult&, const ColourMediaDeliveryResult&) = default;
};

struct ColourRelayFanoutMetrics {
  std::uint64_t requiredSendFailures = 0;
  std::uint64_t degradedEvents = 0;
  std::uint64_t consecutiveFailures = 0;

  friend bool operator==(const ColourRelayFanoutMetrics&, const ColourRelayFanoutMetrics&) = default;
};

// Exactly one of three states at a time, so a reason exists only when delivery is not ready and an
// attempt number only while it is degraded. Equality compares the state as well as its fields:
// ready with 2 viewers differs from unavailable with 2 viewers.
struct ColourViewerDeliveryHealth {
  struct Ready {
    int viewerCount = 0;
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct Degraded {
    int viewerCount = 0;
    int attempt = 0;
    std::string reason;
    friend bool operator==(const Degraded&, const Degraded&) = default;
  };
  struct Unavailable {
    int viewerCount = 0;
    std::string reason;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };

  // Default construction picks the first alternative, which is Ready with 0 viewers; reordering
  // the list would change that.
  std::variant<Ready, Degraded, Unavailable> value;

  static ColourViewerDeliveryHealth ready(int viewerCount) { return {Ready{viewerCount}}; }
  static ColourViewerDeliveryHealth degraded(int viewerCount, int attempt, std::string reason) {
    return {Degraded{viewerCount, attempt, std::move(reason)}};
  }
  static ColourViewerDeliveryHealth unavailable(int viewerCount, std::string reason) {
    return {Unavailable{viewerCount, std::move(reason)}};
  }

  friend bool operator==(const ColourViewerDeliveryHealth&, const ColourViewerDeliveryHealth&) = default;
};

}  // namespace qel::transport
