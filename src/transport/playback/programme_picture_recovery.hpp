// The player's picture watchdog: from periodic samples of its rendered and
// decoded frame counts and of the relay's traffic it decides when to ask
// for a keyframe and when to reconnect to the relay.
//
// A keyframe is asked for once per stall, after 2 s without picture
// progress. A stream whose packets keep coming while neither the picture nor
// the relay's video frames move is reconnected ("picture stall") after 8 s of
// such traffic; a relay that delivers nothing for 35 s is reconnected as
// silent; a stall with sparse or no traffic is reconnected after 35 s, then
// 70 s, then 140 s for each further stall, until the picture moves again.
// A reconnect verdict resets the watchdog (except that growing wait), so the
// next sample is a first sample again.
//
// Times are seconds on the caller's display clock. A clock that goes
// backwards only delays verdicts.
//
// Thread note: a plain value; its owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "transport/receivers/relay/programme_reconnect_reason.hpp"
#include "transport/receivers/relay/programme_relay_traffic.hpp"
#include "transport/transport_defaults.hpp"

namespace qel::transport {

struct ProgrammePictureRecovery {
  struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
  };
  struct Reconnect {
    ProgrammeReconnectReason reason;
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };
  using Action = std::variant<Reconnect, RequestKeyframe>;

  static constexpr double kInitialSparseStallWait = ProgrammePictureRecoveryDefaults::sparseStallWaitSeconds;

  std::optional<std::uint64_t> rendered;
  std::optional<std::uint64_t> decoded;
  std::optional<ProgrammeRelayTraffic> previousTraffic;
  double lastProgress = 0;
  double lastVideoArrival = 0;
  double lastPacketArrival = 0;
  double lastSample = 0;
  std::optional<double> trafficSince;
  bool requestedKeyframe = false;
  double sparseStallWait = kInitialSparseStallWait;

  std::optional<Action> check(std::uint64_t rendered, std::uint64_t decoded, const ProgrammeRelayTraffic& traffic,
                              double displayTime);

  friend bool operator==(const ProgrammePictureRecovery&, const ProgrammePictureRecovery&) = default;

 private:
  void reset();
};

}  // namespace qel::transport
