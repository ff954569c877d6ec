// What a viewer's receiver hands the player: the programme's media and the
// records that travel beside it, as subjects. The relay, colour and hybrid
// receivers offer it, so the player wires one face whatever carries the
// programme.
//
//   void wire(transport::ReceivedProgramme& programme, std::vector<platform::Subscription>& subscriptions) {
//     subscriptions.push_back(programme.videoFrameReceived().subscribe([](const core::ReceivedVideoFrame& f) { ... }));
//     subscriptions.push_back(programme.streamChanged().subscribe([](std::uint64_t stream) { ... }));
//   }
//
// Not every receiver carries every record:
//   - Only the relay receiver numbers the publisher's stream. The others
//     never publish on streamChanged: no number, so no gate; their audio
//     plays as it comes.
//   - Only the hybrid receiver reads the streamer's control topic. The
//     relay carries no stream-ended record, and the colour receiver does not
//     pass its direct path's on, so theirs never publish on streamEnded.
//
// Threads: each receiver publishes on its own receiving queue (the relay's
// network loop, the hybrid receiver's parse queue, the routed path's for
// the colour receiver), in order with its media, with none of its locks
// held. Subscribe on the owner's thread before the receiver starts.
#pragma once

#include <cstdint>

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "core/media_frames.hpp"
#include "platform/runtime/subject.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/wire/audio_frame.hpp"

namespace qel::transport {

class ReceivedProgramme {
 public:
  virtual ~ReceivedProgramme() = default;

  virtual platform::Subject<core::ReceivedVideoFrame>& videoFrameReceived() = 0;
  virtual platform::Subject<AudioFrame>& audioFrameReceived() = 0;
  // The stream descriptions.
  virtual platform::Subject<StreamMetadata>& metadataReceived() = 0;
  virtual platform::Subject<color::ColorMetadataMessage>& colorMetadataReceived() = 0;
  virtual platform::Subject<color::TimecodeMessage>& timecodeReceived() = 0;
  // The streamer said its stream ended.
  virtual platform::Subject<void>& streamEnded() = 0;
  // The publisher's stream as the receiver follows it, numbered from 1,
  // before the first media of the changed stream.
  virtual platform::Subject<std::uint64_t>& streamChanged() = 0;

 protected:
  ReceivedProgramme() = default;
  ReceivedProgramme(const ReceivedProgramme&) = default;
  ReceivedProgramme& operator=(const ReceivedProgramme&) = default;
};

}  // namespace qel::transport
