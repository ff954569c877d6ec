// A capture backend in memory, for what a real server never delivers:
// planar and multi-buffer blocks, devices of several input streams, odd
// rates, zero channels, failures on demand. Blocks are handed to the open
// streams on the thread that calls deliver(), standing in for the server's
// thread.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio/audio_capture_backend.hpp"

namespace qel::platform::audio {

class FakeAudioCaptureBackend final : public AudioCaptureBackend,
                                      public std::enable_shared_from_this<FakeAudioCaptureBackend> {
 public:
  static std::shared_ptr<FakeAudioCaptureBackend> create();

  std::expected<std::vector<AudioCaptureDevice>, AudioCaptureError> devices() override;
  std::expected<AudioServerDefaults, AudioCaptureError> defaults() override;
  std::expected<std::unique_ptr<AudioRecordStream>, AudioCaptureError> record(AudioRecordRequest request,
                                                                              AudioRecordHandlers handlers) override;

  void setDevices(std::vector<AudioCaptureDevice> devices);
  void setDefaults(AudioServerDefaults defaults);
  // Every query and record fails with `error` while it is set.
  void failQueriesWith(std::optional<AudioCaptureError> error);
  void failRecordWith(std::optional<AudioCaptureError> error);

  // Hands `block` to every open stream; returns how many took it.
  std::size_t deliver(const AudioCaptureBlock& block);
  // Ends every open stream on its own, as a server that went away.
  void endStreams(const std::string& reason);

  std::vector<AudioRecordRequest> requests() const;
  std::size_t openStreamCount() const;

 private:
  class Stream;
  friend class Stream;
  FakeAudioCaptureBackend() = default;
  void remove(Stream* stream);

  mutable std::mutex lock_;  // guards everything below; held while handlers run
  std::vector<AudioCaptureDevice> devices_;
  AudioServerDefaults defaults_;
  std::optional<AudioCaptureError> queryFailure_;
  std::optional<AudioCaptureError> recordFailure_;
  std::vector<AudioRecordRequest> requests_;
  std::vector<Stream*> streams_;
};

}  // namespace qel::platform::audio
