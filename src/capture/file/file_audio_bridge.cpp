#include "capture/file/file_audio_bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "capture/capture_source_defaults.hpp"
#include "capture/file/file_playback_source.hpp"

namespace qel::capture {
namespace {

constexpr std::int64_t kDefaultSampleRate = 48000;
constexpr std::int64_t kDefaultChannelCount = 2;
constexpr auto kSampleWait = std::chrono::milliseconds(100);
constexpr double kMaxSampleRate = 2147483647.0;

}  // namespace

struct FileAudioBridge::State {
  std::mutex lock;
  std::condition_variable changed;
  // Guarded by lock.
  std::int64_t detectedSampleRate = kDefaultSampleRate;
  std::int64_t detectedChannelCount = kDefaultChannelCount;
  std::optional<platform::Uuid> callbackOwner;
  std::deque<core::CapturedAudioSamples> buffer;
  bool running = false;

  // One released buffer, copied once into a block of its own.
  void handle(const FileAudioSample& sample, const platform::Uuid& owner) {
    const auto bytes = sample.sampleBuffer.samples();
    if (bytes.empty()) return;
    // The source only releases such samples; anything else has no rate a
    // block can carry.
    if (sample.channelCount < 1 || !(sample.sampleRate >= 1 && sample.sampleRate <= kMaxSampleRate)) return;
    core::CapturedAudioSamples block;
    block.data = core::makeSharedBytes(bytes);
    block.sampleRate = static_cast<std::int64_t>(sample.sampleRate);
    block.channelCount = sample.channelCount;
    block.timestamp = sample.timestamp;
    block.format = core::AudioSampleFormat::float32;
    block.formatDescription = sample.sampleBuffer.formatDescription();
    {
      const std::lock_guard guard(lock);
      if (!running || callbackOwner != owner) return;
      detectedSampleRate = block.sampleRate;
      detectedChannelCount = block.channelCount;
      if (buffer.size() >= kBufferCapacity) buffer.pop_front();
      buffer.push_back(std::move(block));
    }
    changed.notify_one();
  }
};

FileAudioBridge::FileAudioBridge(std::shared_ptr<FilePlaybackSource> source)
    : source_(std::move(source)), state_(std::make_shared<State>()) {}

FileAudioBridge::~FileAudioBridge() { stop(); }

std::string FileAudioBridge::name() const { return std::string(kFileAudioBridgeName); }

std::expected<void, core::SourceError> FileAudioBridge::start() {
  const std::lock_guard guard(state_->lock);
  if (state_->running) return {};
  state_->detectedSampleRate = kDefaultSampleRate;
  state_->detectedChannelCount = kDefaultChannelCount;
  const platform::Uuid owner = platform::Uuid::generate();
  state_->callbackOwner = owner;
  state_->running = true;
  source_->setAudioCallback(owner, [weakState = std::weak_ptr<State>(state_), owner](const FileAudioSample& sample) {
    if (const auto state = weakState.lock()) state->handle(sample, owner);
  });
  return {};
}

void FileAudioBridge::stop() {
  {
    const std::lock_guard guard(state_->lock);
    state_->running = false;
    if (state_->callbackOwner) source_->clearAudioCallback(*state_->callbackOwner);
    state_->callbackOwner.reset();
    state_->buffer.clear();
  }
  state_->changed.notify_all();
}

// GCC 12 reads the move of a block's optional format description (itself
// holding an optional channel list) as a use of uninitialised bytes when
// the description is absent; the move only copies what is engaged.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::optional<core::CapturedAudioSamples> FileAudioBridge::nextSamples() {
  std::unique_lock guard(state_->lock);
  if (state_->buffer.empty() && state_->running) {
    state_->changed.wait_until(guard, std::chrono::steady_clock::now() + kSampleWait);
  }
  if (state_->buffer.empty()) return std::nullopt;
  auto block = std::move(state_->buffer.front());
  state_->buffer.pop_front();
  return block;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::int64_t FileAudioBridge::sampleRate() const {
  const std::lock_guard guard(state_->lock);
  return state_->detectedSampleRate;
}

std::int64_t FileAudioBridge::channelCount() const {
  const std::lock_guard guard(state_->lock);
  return state_->detectedChannelCount;
}

}  // namespace qel::capture
