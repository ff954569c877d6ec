// What the publisher sees of a programme sent on the sending side's own
// road, whichever way its pictures are made: encoded as they are drawn
// (ProgrammeSession) or encoded once and sent again, or through the codec
// layer's encode session (ProgrammeLoopSession).
//
// Thread note: the accessors from any thread; stop and waitUntilSent on the
// publisher's run thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "services/streamer/sending_road_outcome.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::core {
struct DiagnosticReport;
struct VideoEncoderConfig;
}  // namespace qel::core

namespace qel::publish {

// What a programme tells as it runs (any thread): one line per viewer
// keyframe request and per keyframe that answered one.
struct ProgrammeSessionEvents {
  std::function<void(const std::string& line)> onEvent;
  // On the encoder's thread, as the last picture of each second of the
  // programme has gone to the sender: the pictures encoded and sent so far
  // (a status line for that second counts these, not later ones). A
  // programme that does not tell it is counted as the publisher polls it.
  std::function<void(std::uint64_t encoded, std::uint64_t sent)> onSecond;
  // On the sending session's loop, at each statistics report it makes: the
  // report and the encoder configuration running then. A programme that
  // does not go through that session tells none.
  std::function<void(const core::DiagnosticReport&, const core::VideoEncoderConfig&)> onStatistics;
};

// One line and the exit status.
using ProgrammeSessionError = services::streamer::SendingRoadError;

class ProgrammeRoad {
 public:
  virtual ~ProgrammeRoad() = default;

  // Ends the programme and the stream; what the sender already holds
  // leaves first (within a bound).
  virtual void stop() = 0;
  // Waits until the programme's duration went to the sender, its pictures
  // and its sound, stop() or `limit`; true when the duration is through.
  virtual bool waitUntilSent(std::chrono::steady_clock::duration limit) = 0;

  // Pictures encoded (or taken from the loop), and of them those the sender
  // took.
  virtual std::uint64_t framesEncoded() const = 0;
  virtual std::uint64_t framesSent() const = 0;
  virtual std::uint64_t keyframesSent() const = 0;
  virtual std::uint64_t keyframeRequests() const = 0;
  // The first picture the latest viewer keyframe request can make a
  // keyframe: the next one captured when it came.
  virtual std::optional<std::uint64_t> lastKeyframeRequestFrame() const = 0;
  virtual std::uint64_t audioPacketsSent() const = 0;
  virtual std::uint64_t bytesSent() const = 0;
  // An operator's request: a keyframe as soon as the programme can give one.
  virtual void requestKeyframe() = 0;
  // The description as the sender last published it (revision stamped).
  virtual std::optional<transport::StreamMetadata> description() const = 0;
  // How the programme ended by itself (its source lost or finished), if it
  // did.
  virtual std::optional<services::streamer::SendingRoadEnd> end() const { return std::nullopt; }
  // What a service session's tasks feed on while the stream runs.
  virtual services::streamer::StreamerServiceFeeds serviceFeeds() const = 0;
};

}  // namespace qel::publish
