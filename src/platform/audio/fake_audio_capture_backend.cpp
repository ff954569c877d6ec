#include "platform/audio/fake_audio_capture_backend.hpp"

#include <algorithm>
#include <utility>

namespace qel::platform::audio {

class FakeAudioCaptureBackend::Stream final : public AudioRecordStream {
 public:
  Stream(std::shared_ptr<FakeAudioCaptureBackend> backend, AudioRecordHandlers handlers)
      : backend_(std::move(backend)), handlers_(std::move(handlers)) {}
  ~Stream() override { stop(); }
  void stop() override {
    if (backend_) backend_->remove(this);
    backend_.reset();
  }
  AudioRecordHandlers& handlers() { return handlers_; }

 private:
  std::shared_ptr<FakeAudioCaptureBackend> backend_;
  AudioRecordHandlers handlers_;
};

std::shared_ptr<FakeAudioCaptureBackend> FakeAudioCaptureBackend::create() {
  return std::shared_ptr<FakeAudioCaptureBackend>(new FakeAudioCaptureBackend());
}

std::expected<std::vector<AudioCaptureDevice>, AudioCaptureError> FakeAudioCaptureBackend::devices() {
  std::lock_guard guard(lock_);
  if (queryFailure_) return std::unexpected(*queryFailure_);
  return devices_;
}

std::expected<AudioServerDefaults, AudioCaptureError> FakeAudioCaptureBackend::defaults() {
  std::lock_guard guard(lock_);
  if (queryFailure_) return std::unexpected(*queryFailure_);
  return defaults_;
}

std::expected<std::unique_ptr<AudioRecordStream>, AudioCaptureError> FakeAudioCaptureBackend::record(
    AudioRecordRequest request, AudioRecordHandlers handlers) {
  std::lock_guard guard(lock_);
  requests_.push_back(request);
  if (queryFailure_) return std::unexpected(*queryFailure_);
  if (recordFailure_) return std::unexpected(*recordFailure_);
  auto stream = std::make_unique<Stream>(shared_from_this(), std::move(handlers));
  streams_.push_back(stream.get());
  return std::unique_ptr<AudioRecordStream>(std::move(stream));
}

void FakeAudioCaptureBackend::setDevices(std::vector<AudioCaptureDevice> devices) {
  std::lock_guard guard(lock_);
  devices_ = std::move(devices);
}

void FakeAudioCaptureBackend::setDefaults(AudioServerDefaults defaults) {
  std::lock_guard guard(lock_);
  defaults_ = std::move(defaults);
}

void FakeAudioCaptureBackend::failQueriesWith(std::optional<AudioCaptureError> error) {
  std::lock_guard guard(lock_);
  queryFailure_ = std::move(error);
}

void FakeAudioCaptureBackend::failRecordWith(std::optional<AudioCaptureError> error) {
  std::lock_guard guard(lock_);
  recordFailure_ = std::move(error);
}

std::size_t FakeAudioCaptureBackend::deliver(const AudioCaptureBlock& block) {
  std::lock_guard guard(lock_);
  for (auto* stream : streams_) {
    if (stream->handlers().block) stream->handlers().block(block);
  }
  return streams_.size();
}

void FakeAudioCaptureBackend::endStreams(const std::string& reason) {
  std::lock_guard guard(lock_);
  for (auto* stream : streams_) {
    if (auto ended = std::exchange(stream->handlers().ended, nullptr)) ended(reason);
  }
}

std::vector<AudioRecordRequest> FakeAudioCaptureBackend::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t FakeAudioCaptureBackend::openStreamCount() const {
  std::lock_guard guard(lock_);
  return streams_.size();
}

void FakeAudioCaptureBackend::remove(Stream* stream) {
  std::lock_guard guard(lock_);
  std::erase(streams_, stream);
}

}  // namespace qel::platform::audio
