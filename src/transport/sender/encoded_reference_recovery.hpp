// The chains of reference-frame recovery. A chain is one stream on one
// delivery leg; a delta frame decodes on a leg only while every frame before
// it since the last keyframe reached that leg. Each chain keeps an epoch that
// advances on every loss, whether it waits for a keyframe, and the epoch
// under which its repairing keyframe was admitted. Keyframe requests are
// spaced per stream: 1 s normally, 250 ms for urgent losses (a lost
// keyframe) and for chains whose urgent request the spacing swallowed.
//
// Times are monotonic uptime in nanoseconds passed in as `now`. "Within D of
// T" means now < T or now - T < D: a reading that went backwards counts as
// within.
//
// Thread note: every member may be called from any thread. lock_ guards all
// state; each public operation takes it for one chain and releases it before
// returning, so the per-leg walks of FanoutReferenceRecovery take it once per
// leg. It is a leaf: nothing else is taken while it is held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/runtime/ordered_mutex.hpp"
#include "transport/hybrid/colour_media_delivery.hpp"
#include "transport/transport_lock_ranks.hpp"

namespace qel::transport {

class EncodedReferenceRecovery {
 public:
  static constexpr std::uint64_t kUrgentSpacingNs = 250'000'000;
  static constexpr std::uint64_t kNormalSpacingNs = 1'000'000'000;

  struct Chain {
    std::uint8_t stream = 0;
    std::uint8_t leg = 0;  // the raw value of one leg: 1 direct, 2 relay

    friend bool operator==(const Chain&, const Chain&) = default;
  };
  struct ChainHash {
    std::size_t operator()(const Chain& chain) const {
      return std::hash<std::uint16_t>{}(chain.stream << 8 | chain.leg);
    }
  };

  // What admitting one frame on one chain gave.
  struct LegAdmission {
    std::optional<std::uint64_t> epoch;  // present when admitted
    bool requestKeyframe = false;
  };

  // A keyframe admitted under `epoch` reached the leg. True when the encoder
  // must make another keyframe (a loss came after that keyframe's admission).
  bool keyframeDelivered(std::uint8_t stream, ColourMediaDestinations leg, std::uint64_t epoch, std::uint64_t now);

  // Every known chain, of every stream, breaks with a fresh epoch; `legs`
  // of `stream` become known first. The request spacing carries over.
  void invalidateAll(std::uint8_t stream, std::span<const ColourMediaDestinations> legs);

  // --- one chain each, for the fan-out's per-leg walks.
  // A loss on the chain: a new epoch, awaiting a keyframe. A loss time
  // earlier than the chain's last keyframe admission changes nothing. True
  // when a keyframe request is made.
  bool markLost(Chain chain, bool urgent, std::uint64_t now, std::optional<std::uint64_t> lostAtNs);
  // The sender drops a delta frame on the chain: a new epoch, no request.
  void dropFrame(Chain chain);
  // Admits a frame on the chain, or breaks it again when a delta frame
  // arrives while it waits for its keyframe.
  LegAdmission admit(Chain chain, bool isKeyFrame, std::uint64_t now);
  // Whether a delta frame admitted under `epoch` may still be sent.
  bool isDeliverable(Chain chain, std::uint64_t epoch);

  // --- observers, for tests and diagnostics.
  std::uint64_t epoch(Chain chain) const;
  bool isAwaiting(Chain chain) const;
  bool isUrgentRetry(Chain chain) const;
  std::optional<std::uint64_t> lastRequestNs(std::uint8_t stream) const;
  bool hasUnansweredRequest(std::uint8_t stream) const;

 private:
  struct ChainState {
    bool known = false;  // has an epoch entry
    std::uint64_t epoch = 0;
    bool awaiting = false;
    bool urgentRetry = false;
    std::optional<std::uint64_t> admittedKeyframeEpoch;
    std::optional<std::uint64_t> keyframeAdmittedNs;
  };
  struct StreamState {
    std::optional<std::uint64_t> lastRequestNs;
    bool unanswered = false;
  };

  static bool within(std::uint64_t now, std::uint64_t stored, std::uint64_t interval) {
    return now < stored || now - stored < interval;
  }
  static std::size_t indexOf(Chain chain) { return std::size_t(chain.stream) * 2 + (chain.leg == 2 ? 1 : 0); }
  ChainState& stateLocked(Chain chain);
  // The epoch, making the chain known at 0.
  std::uint64_t epochLocked(Chain chain);
  void advanceLocked(Chain chain);
  bool recordKeyframeRequestLocked(std::uint8_t stream, std::uint64_t now);
  bool throttledKeyframeRequestLocked(Chain chain, bool urgent, std::uint64_t now);
  // Puts the advanced chain into awaiting and decides on a request.
  bool breakChainLocked(Chain chain, bool urgent, std::uint64_t now);

  mutable platform::OrderedMutex lock_{lock_rank::kReferenceRecoveryLeaf, "reference recovery chains"};
  std::array<ChainState, 512> chains_{};    // lock_; by stream, then leg
  std::array<StreamState, 256> streams_{};  // lock_
};

}  // namespace qel::transport
