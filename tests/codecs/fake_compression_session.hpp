// A compression session that does what the test says: refuse chosen
// properties with a status, report the frame delay read-only at a preset
// value, fail prepare or encode, drop frames, and answer a frame on the
// calling thread before encodeFrame returns. Every property set is recorded
// in order.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/video_compression_session.hpp"

namespace qel::codecs::testing {

class FakeCompressionSession final : public VideoCompressionSession {
 public:
  struct Behaviour {
    // The transparent comparator lets find take a string_view without building a string.
    std::map<std::string, OSStatus, std::less<>> refusedProperties;  // key -> status
    // When set, writes of the delay fail as read-only, reads return this value, and
    // supportedProperties reports it as read-only.
    std::optional<std::int64_t> readOnlyFrameDelay;                  // the read-only delay's value
    bool frameDelayUnreadable = false;                               // the delay never reads back
    // Applied on reading only: with a limit of 3, a written 5 reads back as 3 and a written 2 as
    // 2, while sets() and valueOf() still give what was written.
    std::optional<std::int64_t> clampFrameDelayTo;                   // a written delay reads back at most this
    OSStatus prepareStatus = noErr;
    OSStatus encodeStatus = noErr;
    bool dropFrames = false;
    bool answerBeforeReturn = true;  // call back inside encodeFrame
    std::optional<std::string> encoderID = "fake.encoder";
    std::optional<bool> usingHardware = true;
  };

  // A behaviour that differs from the default as `change` says.
  template <class Change>
  static Behaviour behaving(Change&& change) {
    // Starts from the defaults, so a test names only what it changes.
    Behaviour behaviour;
    change(behaviour);
    return behaviour;
  }

  FakeCompressionSession(Behaviour behaviour, CompressionOutputCallbackRecord callback = {})
      : behaviour_(std::move(behaviour)), callback_(callback) {}

  OSStatus setProperty(std::string_view key, CompressionPropertyValue value) override {
    std::lock_guard lock(mutex_);
    // Refusals are checked first, so a status chosen for the frame delay wins over the read-only
    // one. Neither kind of failed write is recorded.
    if (const auto refused = behaviour_.refusedProperties.find(key); refused != behaviour_.refusedProperties.end()) {
      return refused->second;
    }
    if (key == kVTCompressionPropertyKey_MaxFrameDelayCount && behaviour_.readOnlyFrameDelay) {
      return kVTPropertyReadOnlyErr;
    }
    // The value is copied into the history before it is moved into values_; swapping the two lines
    // would record a moved-from value. The history keeps repeated writes, the map only the last.
    sets_.emplace_back(std::string(key), value);
    values_[std::string(key)] = std::move(value);
    return noErr;
  }

  std::optional<CompressionPropertyValue> copyProperty(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    // The configured encoder ID and hardware flag win over written values; when they are empty,
    // the lookup falls through to what was set.
    if (key == kVTCompressionPropertyKey_EncoderID && behaviour_.encoderID) return *behaviour_.encoderID;
    if (key == kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder && behaviour_.usingHardware) {
      return *behaviour_.usingHardware;
    }
    // The order decides between settings: unreadable beats read-only, and read-only beats a
    // written value. A delay never written reads as absent.
    if (key == kVTCompressionPropertyKey_MaxFrameDelayCount) {
      if (behaviour_.frameDelayUnreadable) return std::nullopt;
      if (behaviour_.readOnlyFrameDelay) return *behaviour_.readOnlyFrameDelay;
      const auto found = values_.find(key);
      if (found == values_.end()) return std::nullopt;
      if (behaviour_.clampFrameDelayTo) {
        // A delay written as anything but a 64-bit integer makes std::get throw here.
        return std::min(std::get<std::int64_t>(found->second), *behaviour_.clampFrameDelayTo);
      }
      return found->second;
    }
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }

  SupportedPropertyDictionary supportedProperties() const override {
    SupportedPropertyDictionary dictionary;
    // Only the frame delay is listed. An unreadable or clamped delay still counts as writable.
    dictionary.emplace(kVTCompressionPropertyKey_MaxFrameDelayCount, behaviour_.readOnlyFrameDelay
                                                                         ? PropertyReadWriteStatus::readOnly
                                                                         : PropertyReadWriteStatus::readWrite);
    return dictionary;
  }

  OSStatus prepareToEncodeFrames() override {
    ++prepares_;
    return behaviour_.prepareStatus;
  }

  OSStatus encodeFrame(const platform::PixelBuffer&, platform::MediaTime presentationTimeStamp,
                       platform::MediaTime duration, EncodeFrameOptions options, std::uint64_t sourceFrameRefCon,
                       EncodeInfoFlags* infoFlags) override {
    if (infoFlags) *infoFlags = 0;
    {
      // The lock ends with this block because the callback below runs on this thread and may call
      // back into the session; std::mutex isn't recursive. Frames that then fail or are dropped
      // are recorded too.
      std::lock_guard lock(mutex_);
      frames_.push_back({sourceFrameRefCon, options.forceKeyFrame});
    }
    if (behaviour_.encodeStatus != noErr) return behaviour_.encodeStatus;
    if (behaviour_.dropFrames) {
      // A drop returns noErr and makes no callback, so this flag is its only sign, and a caller
      // passing null doesn't see it.
      if (infoFlags) *infoFlags = kVTEncodeInfo_FrameDropped;
      return noErr;
    }
    // With answerBeforeReturn off, or after invalidate(), the frame is accepted without output; a
    // test can then deliver one through answer().
    if (behaviour_.answerBeforeReturn && callback_.callback && !invalidated_) {
      auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
      auto sample = platform::SampleBuffer::create(std::move(data), nullptr, {duration, presentationTimeStamp, {}});
      // The second field is true for frames not forced to be key frames. The sample lives on this
      // stack frame, so the callback must not keep the pointer.
      const CompressedSampleBuffer coded{std::move(*sample), !options.forceKeyFrame};
      callback_.callback(callback_.refCon, sourceFrameRefCon, noErr, 0, &coded);
    }
    return noErr;
  }

  OSStatus completeFrames() override {
    ++completions_;
    return noErr;
  }
  std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return behaviour_.usingHardware; }
  // Stops only the answers made inside encodeFrame. The call answer() doesn't look at the flag, so
  // a test can still deliver a late callback after invalidation.
  void invalidate() override { invalidated_ = true; }

  // Calls the output callback as the session's worker would, on the
  // calling thread.
  void answer(std::uint64_t reference, OSStatus status, EncodeInfoFlags flags, const CompressedSampleBuffer* sample) {
    if (callback_.callback) callback_.callback(callback_.refCon, reference, status, flags, sample);
  }

  struct Frame {
    std::uint64_t reference = 0;
    bool forcedKeyFrame = false;
  };
  std::vector<std::pair<std::string, CompressionPropertyValue>> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  std::vector<std::string> setKeys() const {
    std::vector<std::string> keys;
    // Iterates over the copy that sets() returns, so the keys come from one moment and the lock
    // isn't held during the loop.
    for (const auto& [key, value] : sets()) keys.push_back(key);
    return keys;
  }
  std::optional<CompressionPropertyValue> valueOf(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool invalidated() const { return invalidated_; }
  int prepares() const { return prepares_; }
  int completions() const { return completions_; }

 private:
  // Being const, the behaviour and callback are read without the lock.
  const Behaviour behaviour_;
  const CompressionOutputCallbackRecord callback_;
  mutable std::mutex mutex_;
  // The following fields are guarded by mutex_.
  std::vector<std::pair<std::string, CompressionPropertyValue>> sets_;
  std::map<std::string, CompressionPropertyValue, std::less<>> values_;
  std::vector<Frame> frames_;
  // Atomic because these are read and written outside mutex_.
  std::atomic<bool> invalidated_ = false;
  std::atomic<int> prepares_ = 0;
  std::atomic<int> completions_ = 0;
};

}  // namespace qel::codecs::testing
