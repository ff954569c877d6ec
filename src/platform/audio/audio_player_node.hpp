// A source node that plays scheduled buffers back to back.
//
// The controller (one thread: the owner's state queue) schedules buffers with
// a "consumed" completion, plays and stops. The render callback copies the
// buffers out in order; once a buffer has been copied out entirely (not yet
// heard) its completion runs on the engine's notifier, never on the render
// thread. With nothing queued the node plays silence and its player sample
// time keeps counting. stop() flushes what is queued under a new generation:
// flushed buffers are freed without their completions running.
//
// Timing: lastRenderTime() gives the node sample time at the start of the
// last render and the host time at which that sample reaches the DAC;
// playerTimeForNodeTime() turns a node time into the player's sample time
// (frames since play(), silence included).
//
// Threads: schedule/play/stop/setVolume from the controller; render and the
// completion drain from the engine (render thread and notifier); the timing
// reads from any thread (published through a sequence counter, no lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/audio/audio_format.hpp"
#include "platform/audio/audio_time.hpp"
#include "platform/audio/seqlock.hpp"
#include "platform/audio/spsc_queue.hpp"

namespace qel::platform::audio {

class AudioPlayerNode {
 public:
  using Completion = std::move_only_function<void()>;

  AudioPlayerNode();
  ~AudioPlayerNode();
  AudioPlayerNode(const AudioPlayerNode&) = delete;
  AudioPlayerNode& operator=(const AudioPlayerNode&) = delete;

  // Queues `buffer` (in the connected format) behind what is queued.
  // Refused when the node is not connected to a running engine, the format
  // differs or the queue is full.
  AudioResult schedule(std::unique_ptr<AudioPcmBuffer> buffer, Completion consumed);
  AudioResult play();
  AudioResult stop();
  void setVolume(float volume) { volume_.store(volume, std::memory_order_relaxed); }
  float volume() const { return volume_.load(std::memory_order_relaxed); }
  bool isPlaying() const { return playing_.load(std::memory_order_acquire); }

  std::optional<AudioTime> lastRenderTime() const;
  std::optional<AudioTime> playerTimeForNodeTime(const AudioTime& nodeTime) const;

  // For the engine.
  void setWiring(std::optional<AudioFormat> format, const std::atomic<bool>* engineRunning);
  const std::optional<AudioFormat>& connectedFormat() const { return format_; }
  // Render thread: fills `frames` frames of every plane; `hostTime` is when
  // the first of them reaches the DAC.
  void render(float* const* planes, std::int64_t frames, MonotonicClock::time_point hostTime) noexcept;
  // Notifier: runs the completions of consumed buffers, frees flushed ones.
  void drainCompletions();

 private:
  struct Entry {
    std::unique_ptr<AudioPcmBuffer> buffer;
    Completion completion;
    std::uint64_t generation = 0;
    bool flushed = false;
  };
  struct RenderSnapshot {
    std::int64_t nodeSampleTime;
    std::int64_t playerStart;  // node sample of player time 0; -1 when not playing
    std::int64_t hostNanos;
    bool valid;
  };

  void retire(Entry* entry, bool flushed) noexcept;

  // Controller side.
  std::optional<AudioFormat> format_;
  const std::atomic<bool>* engineRunning_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> playEpoch_{0};
  std::atomic<bool> playing_{false};
  std::atomic<float> volume_{1.0f};

  // Hand-over: controller -> render, render -> notifier.
  SpscQueue<Entry*, 64> scheduled_;
  SpscQueue<Entry*, 256> retired_;

  // Render thread only.
  Entry* current_ = nullptr;
  std::int64_t offset_ = 0;
  std::uint64_t seenGeneration_ = 0;
  std::uint64_t seenPlayEpoch_ = 0;
  std::int64_t nodeSample_ = 0;
  std::int64_t playerStart_ = -1;

  Seqlock<RenderSnapshot> snapshot_;
};

}  // namespace qel::platform::audio
