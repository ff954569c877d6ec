// A decompression backend whose sessions do what the test says: answer a
// sample at once (the default), hold it for a later answer, fail the
// hand-over, or report an error status; every call is recorded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/video_decompression_session.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/sample_buffer.hpp"

namespace qel::codecs::testing {

struct FakeCall {
  std::uint64_t reference = 0;
  DecodeFrameFlags flags = 0;
  std::vector<std::uint8_t> data;
};

class FakeDecompressionSession final : public VideoDecompressionSession {
 public:
  // What decodeFrame does with a sample: returns the hand-over status and
  // may call emit(). The default answers with a picture at once.
  using Behaviour = std::function<OSStatus(FakeDecompressionSession&, std::uint64_t reference)>;

  FakeDecompressionSession(DecompressionOutputCallbackRecord callback, Behaviour behaviour)
      : callback_(callback), behaviour_(std::move(behaviour)) {}

  OSStatus decodeFrame(const platform::SampleBuffer& sample, DecodeFrameFlags flags, std::uint64_t reference) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({reference, flags, {sample.data().begin(), sample.data().end()}});
    }
    if (invalidated_) return kVTInvalidSessionErr;
    return behaviour_ ? behaviour_(*this, reference) : (emit(reference, noErr, true), noErr);
  }
  OSStatus waitForAsynchronousFrames() override {
    ++waits_;
    return noErr;
  }
  void invalidate() override { invalidated_ = true; }
  std::optional<bool> usingHardwareAcceleratedVideoDecoder() const override { return true; }

  // Answers a sample now, on the calling thread.
  void emit(std::uint64_t reference, OSStatus status, bool withPicture) {
    if (invalidated_) return;
    std::shared_ptr<platform::PixelBuffer> picture;
    if (withPicture)
      picture = *platform::PixelBuffer::create(platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 16, 16);
    callback_.callback(callback_.refCon, reference, status, std::move(picture), platform::MediaTime(0, 30));
  }

  std::vector<FakeCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool invalidated() const { return invalidated_; }

 private:
  const DecompressionOutputCallbackRecord callback_;
  const Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;  // guarded by mutex_
  std::atomic<bool> invalidated_ = false;
  std::atomic<int> waits_ = 0;
};

class FakeDecompressionBackend final : public VideoDecompressionBackend {
 public:
  std::expected<std::shared_ptr<VideoDecompressionSession>, OSStatus> createSession(
      std::shared_ptr<const platform::VideoFormatDescription>, DecoderSpecification requirement,
      const DestinationImageBufferAttributes& attributes, DecompressionOutputCallbackRecord callback) override {
    std::lock_guard lock(mutex_);
    requirements.push_back(requirement);
    formats.push_back(attributes.pixelFormat);
    if (refuseWith != noErr) return std::unexpected(refuseWith);
    auto session = std::make_shared<FakeDecompressionSession>(callback, behaviour);
    sessions.push_back(session);
    return session;
  }
  bool isHardwareDecodeSupported(platform::FourCharCode) override { return decodesAV1; }

  std::shared_ptr<FakeDecompressionSession> session(std::size_t index) {
    std::lock_guard lock(mutex_);
    return index < sessions.size() ? sessions[index] : nullptr;
  }
  std::size_t sessionCount() {
    std::lock_guard lock(mutex_);
    return sessions.size();
  }

  // Set before the decoder makes sessions.
  FakeDecompressionSession::Behaviour behaviour;
  OSStatus refuseWith = noErr;
  bool decodesAV1 = true;

  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDecompressionSession>> sessions;  // guarded by mutex_
  std::vector<DecoderSpecification> requirements;                 // guarded by mutex_
  std::vector<platform::FourCharCode> formats;                      // guarded by mutex_
};

}  // namespace qel::codecs::testing
