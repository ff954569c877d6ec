// The call media of a network room: what captures, codes, decodes and plays
// the camera, microphone and screen-share tracks, while NetworkRoomLink
// carries the coded units through the room service. The room layer knows no
// codec; a program gives the link an engine (src/codecs/call has ours), and
// without one a network room carries signalling only.
//
// Threads: a session's calls all come from the link's queue, one at a time;
// the outlet may be called from any thread (capture and decoder threads).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/room/room_types.hpp"

namespace qel::platform::room {

struct CallMediaOutlet {
  // A coded unit of one of the client's own tracks, to send.
  std::function<void(TrackSource source, wire::MediaFrame frame)> send;
  // A decoded picture of a subscribed track, or the preview of one of the
  // client's own tracks (by its sid).
  std::function<void(const std::string& trackSid, std::shared_ptr<PixelBuffer> picture)> picture;
  // A subscribed video track lost units: its publisher should send a
  // keyframe.
  std::function<void(const std::string& trackSid)> wantKeyframe;
  // The level (0 to 1) heard from a participant's microphone over the last
  // moment, and the share of its units lost (0 to 1).
  std::function<void(const std::string& participantSid, float audioLevel)> audioLevel;
  std::function<void(const std::string& participantSid, double lossRate)> loss;
};

class CallMediaSession {
 public:
  virtual ~CallMediaSession() = default;

  // One of the client's own tracks as it stands: published and unmuted
  // (`trackSid` given, `on`), muted, or unpublished (no sid).
  virtual void setSending(TrackSource source, std::optional<std::string> trackSid, bool on) = 0;
  virtual void keyframeRequested(TrackSource source) = 0;

  // A unit of a track the client is subscribed to.
  virtual void received(const std::string& trackSid, const std::string& participantSid, TrackKind kind,
                        wire::MediaFrame frame) = 0;
  // The track is gone for this client (unsubscribed, unpublished, its
  // participant left, the connection ended): its decoder and player go.
  virtual void ended(const std::string& trackSid) = 0;
  // Audio: 0 is silent, 1 as sent.
  virtual void setVolume(const std::string& trackSid, double volume) = 0;
};

class CallMediaEngine {
 public:
  virtual ~CallMediaEngine() = default;
  virtual std::unique_ptr<CallMediaSession> makeSession(CallMediaOutlet outlet) = 0;
};

}  // namespace qel::platform::room
