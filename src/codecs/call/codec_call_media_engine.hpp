// The call media of our network rooms, on our own codecs: the camera and
// the screen share as H.264, the microphone as Opus, each captured from its
// device (or the synthetic twin when there is none); subscribed tracks
// decoded into pictures for the room and played through the audio engine
// layer at their volume.
//
//   auto media = std::make_shared<CodecCallMediaEngine>(CallMediaSettings{});
//   NetworkRoomLink link({.media = media});
//
// Threads: as CallMediaEngine says; the engine may be shared by many links.
#pragma once

#include <functional>
#include <memory>

#include "codecs/call/call_audio_output.hpp"
#include "codecs/call/call_video_publisher.hpp"
#include "platform/capture/capture_source.hpp"
#include "platform/room/network/call_media.hpp"

namespace qel::codecs {

struct CallMediaSettings {
  CallVideoSettings camera{640, 360, 30, 800'000, 4};
  CallVideoSettings screen{1280, 720, 10, 1'500'000, 4};
  int microphoneChannels = 1;  // 1 or 2, at 48 kHz
  std::int64_t microphoneBitrate = 32'000;
  // Every source synthetic, whatever devices are present.
  bool synthetic = false;
  // Where the sources come from; unset: the devices (capture_devices.hpp).
  std::function<std::unique_ptr<platform::capture::VideoCaptureSource>(platform::room::TrackSource source,
                                                                       const platform::capture::VideoCaptureSettings&)>
      openVideo;
  std::function<std::unique_ptr<platform::capture::AudioCaptureSource>(const platform::capture::AudioCaptureSettings&)>
      openAudio;
  // Where subscribed audio is heard; unset: the system's default output.
  std::shared_ptr<CallAudioOutput> audioOutput;
};

class CodecCallMediaEngine final : public platform::room::CallMediaEngine {
 public:
  explicit CodecCallMediaEngine(CallMediaSettings settings = {});

  std::unique_ptr<platform::room::CallMediaSession> makeSession(platform::room::CallMediaOutlet outlet) override;

 private:
  CallMediaSettings settings_;
};

}  // namespace qel::codecs
