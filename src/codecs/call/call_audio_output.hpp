// Where a call's subscribed audio is heard: one player per track, fed 20 ms
// blocks of interleaved float samples as they are decoded (the volume
// already applied).
//
// EngineCallAudioOutput plays each track through the audio engine layer (an
// AudioEngine with one player node on the backend's default output), its
// engine calls on the controller loop the backend needs; tests give it a
// VirtualAudioDevice on that loop.
//
// Threads: open() and play() from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/audio/audio_output_backend.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::codecs {

class CallAudioPlayer {
 public:
  virtual ~CallAudioPlayer() = default;
  virtual void play(std::span<const float> interleaved) = 0;
};

class CallAudioOutput {
 public:
  virtual ~CallAudioOutput() = default;
  // Null when no output can be opened (the call goes on unheard).
  virtual std::unique_ptr<CallAudioPlayer> open(int sampleRate, int channels) = 0;
};

class EngineCallAudioOutput final : public CallAudioOutput {
 public:
  // Both outlive the output and every player it opened.
  EngineCallAudioOutput(platform::audio::AudioOutputBackend& backend, platform::RunLoop& controller);

  std::unique_ptr<CallAudioPlayer> open(int sampleRate, int channels) override;

 private:
  platform::audio::AudioOutputBackend& backend_;
  platform::RunLoop& controller_;
};

// The process's speakers: PortAudio's default output, its engine calls on a
// queue of its own; made on first use.
std::shared_ptr<CallAudioOutput> systemCallAudioOutput();

}  // namespace qel::codecs
