// A playing file's sound offered to the sending pipelines as an audio
// source, so one file can be the programme's picture and sound at once. The
// bridge registers as the file source's audio receiver while it runs and
// keeps what arrives, at most 256 blocks, dropping the oldest when full.
// Starting or stopping the bridge does not start or stop the file.
//
// Each start registers under a new owner identifier: a later start's (or
// another bridge's) registration is never cleared by an earlier stop, and
// blocks handed over under an old identifier are dropped.
//
// Threads: blocks arrive on the thread that pulls the file's pictures;
// nextSamples() runs on the audio consumer's thread; start and stop on the
// owner's. The bridge's lock is taken before the source's receiver lock,
// never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/file/file_audio_sample.hpp"
#include "core/audio_source.hpp"
#include "platform/data/uuid.hpp"

namespace qel::capture {

class FilePlaybackSource;

class FileAudioBridge final : public core::AudioSource {
 public:
  static constexpr std::size_t kBufferCapacity = 256;

  explicit FileAudioBridge(std::shared_ptr<FilePlaybackSource> source);
  // Leaves no registration behind on the source.
  ~FileAudioBridge() override;

  std::string name() const override;
  // Never fails.
  std::expected<void, core::SourceError> start() override;
  void stop() override;
  // The oldest waiting block; while running and none waits, waits once,
  // about 0.1 s, for one.
  std::optional<core::CapturedAudioSamples> nextSamples() override;
  // The rate and channel count of the last block received since the start
  // (48000 Hz and 2 channels before one).
  std::int64_t sampleRate() const override;
  std::int64_t channelCount() const override;

 private:
  struct State;

  const std::shared_ptr<FilePlaybackSource> source_;
  // Shared with the registered receiver, which holds it weakly: a block in
  // flight while the bridge goes away finds nothing to deliver to.
  const std::shared_ptr<State> state_;
};

}  // namespace qel::capture
