// What a sending program wires between its session and its stream sender,
// in one object: the viewers' capability reports and codec requests go to
// the session's negotiation, their quality reports to its adaptive bitrate,
// and the session's stream description and colour block go out through the
// sender.
//
//   auto bridge = std::make_unique<StreamerSenderBridge>(session, sender, mainLoop);
//   ... session->start(...); sender->startStream(description) ...
//   bridge.reset();  // before the session or the sender go
//
// Publication: the session reports its summary (onMetadataChange) and then
// the colour block of the same configuration (onStreamMetadataChange); the
// description goes out with the second, when its colour block is known, so
// each publication is one description that never carries a stale colour.
// The description keeps the stream's identity (id, name, start, media
// policy, timecode) from the one the sender publishes now, or from
// `fallback` before the stream started; its audio block is the session's
// audio pipeline's own (exact, with the Opus extension head), none without
// one, unless `audioDescription` is given: a program that packs the
// pipeline's raw sound itself (PCM as 16-bit integers, say) describes what
// it sends. The colour message follows the description. Both are sent on the
// sender's main loop; a failure is logged (warning), never thrown. Then
// `published`, when given, hears the configuration of that publication (on
// the sender's main loop): video of the new configuration may follow it.
//
// Setting up replaces the session's onMetadataChange and
// onStreamMetadataChange (set the session's other callbacks first) and the
// sender's onViewerCapabilities, onCodecRequest and onQualityReport: make
// the bridge on the sender's main loop or before the stream starts.
//
// Lifetime: the bridge holds both ends weakly. Its destructor detaches the
// callbacks it installed: once it returns none of them forwards anything,
// and a callback already forwarding on another thread has finished. It
// must not be destroyed from inside one of those callbacks.
#pragma once

#include <functional>
#include <memory>

#include "core/video_encoder_config.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::transport {
class HybridStreamSender;
}

namespace qel::services {

class SessionOrchestrator;

class StreamerSenderBridge {
 public:
  StreamerSenderBridge(const std::shared_ptr<SessionOrchestrator>& session,
                       const std::shared_ptr<transport::HybridStreamSender>& sender, platform::RunLoop& senderLoop,
                       transport::StreamMetadata fallback = {},
                       std::function<transport::AudioConfig()> audioDescription = {},
                       std::function<void(const core::VideoEncoderConfig&)> published = {});
  ~StreamerSenderBridge();
  StreamerSenderBridge(const StreamerSenderBridge&) = delete;
  StreamerSenderBridge& operator=(const StreamerSenderBridge&) = delete;

  struct Link;

 private:
  std::shared_ptr<Link> link_;
};

}  // namespace qel::services
