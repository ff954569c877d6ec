// The player's picture watchdog as the statistics task samples it once a
// second: the programme picture recovery over the rendered and decoded
// counts and the relay's traffic, and one probe of our own for a relay that
// went away without a word.
//
// The recovery asks for a keyframe 2 s into a stall and reconnects after
// 8 s of traffic without pictures, or 35 s of silence. A relay killed
// outright (or a cable pulled) leaves the connection silent, and the QUIC
// idle time-out (30 s) would beat that 35 s. So when a stall's keyframe
// request is followed by 6 s in which the relay delivers not one record on
// the same connection, the relay is taken to be gone and the receiver is
// asked to check for silence and reconnect. A live relay answers a
// keyframe request long before that; one whose publisher merely paused is
// probed once, and then left to the recovery's own limits until the picture
// moves again.
//
// Thread note: a plain value; the view model keeps it in its video state,
// under the video lock, and starts each pipeline with a fresh one.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/playback/programme_picture_recovery.hpp"
#include "transport/receivers/relay/programme_reconnect_reason.hpp"
#include "transport/receivers/relay/programme_relay_traffic.hpp"

namespace qel::app {

class PlayerPictureWatchdog {
 public:
  // Seconds after a stall's keyframe request in which a relay that sends
  // nothing at all is taken to be gone.
  static constexpr double kSilentRelaySeconds = 6;

  // What the sample asks the player to do. A reconnect names the traffic
  // the receiver's check compares with: it reconnects only when nothing it
  // looks at moved since.
  struct Reconnect {
    transport::ProgrammeReconnectReason reason;
    transport::ProgrammeRelayTraffic baseline;
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };
  struct Orders {
    bool requestKeyframe = false;
    std::optional<Reconnect> reconnect;
    friend bool operator==(const Orders&, const Orders&) = default;
  };

  // One sample; times are seconds on the caller's clock.
  Orders sample(std::uint64_t rendered, std::uint64_t decoded, const transport::ProgrammeRelayTraffic& traffic,
                double displayTime);

  const transport::ProgrammePictureRecovery& recovery() const { return recovery_; }

 private:
  struct SilenceProbe {
    transport::ProgrammeRelayTraffic baseline;
    double due = 0;
  };

  transport::ProgrammePictureRecovery recovery_;
  std::optional<SilenceProbe> probe_;
  // The probe ran in this stall; it runs again once the picture moves.
  bool probed_ = false;
};

}  // namespace qel::app
