// Pictures and an output recorder for the tests of real compression
// sessions: bi-planar pictures of the block-code pattern (or of noise, whose
// coded size follows the bit rate), and every callback kept with its thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "codecs/nalu_parser.hpp"
#include "codecs/video_compression_session.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "publish/frame_pattern.hpp"

namespace qel::codecs::testing {

// The pattern of `frame`, or noise seeded by it.
inline std::shared_ptr<platform::PixelBuffer> biPlanarPicture(platform::FourCharCode format, int width, int height,
                                                              int frame, bool noise = false) {
  // The result is null when the buffer cannot be created, and encodePatternFrames asserts on it
  // before encoding.
  auto created = platform::PixelBuffer::create(format, width, height);
  if (!created) return nullptr;
  auto picture = std::move(*created);
  const bool ten = platform::pixelFormatInfo(format)->storage == platform::SampleStorage::high10In16;
  // The seed depends on the frame number alone, so a frame's noise repeats exactly between runs.
  // The xorshift below needs a state other than zero, because zero would stay zero.
  std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(frame) * 7919u;
  // Noise ignores the position and takes the next state on each call, so its content depends on
  // the order of the loops below. It stays within 16 to 235, since state % 220 is at most 219.
  auto value = [&](int plane, int x, int y, int planeWidth, int planeHeight) -> int {
    if (!noise) return publish::patternSample(plane, x, y, frame, planeWidth, planeHeight);
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 16 + static_cast<int>(state % 220);
  };
  auto store = [&](std::uint8_t* row, int index, int sample) {
    if (ten) {
      // Samples are made in 8-bit code values; the shift scales them to 10 bits, so 235 becomes
      // 940.
      platform::storeHigh10(row + 2 * index, static_cast<std::uint16_t>(sample << 2));
    } else {
      row[index] = static_cast<std::uint8_t>(sample);
    }
  };
  for (int y = 0; y < picture->planeHeight(0); ++y) {
    auto* row = picture->baseAddress(0) + static_cast<std::size_t>(y) * picture->bytesPerRow(0);
    for (int x = 0; x < picture->planeWidth(0); ++x) store(row, x, value(0, x, y, width, height));
  }
  // Plane 1 is measured in Cb/Cr pairs, hence the indices 2 * x and 2 * x + 1 in its rows.
  const int chromaWidth = picture->planeWidth(1);
  const int chromaHeight = picture->planeHeight(1);
  for (int y = 0; y < chromaHeight; ++y) {
    auto* row = picture->baseAddress(1) + static_cast<std::size_t>(y) * picture->bytesPerRow(1);
    for (int x = 0; x < chromaWidth; ++x) {
      store(row, 2 * x, value(1, x, y, chromaWidth, chromaHeight));
      store(row, 2 * x + 1, value(2, x, y, chromaWidth, chromaHeight));
    }
  }
  return picture;
}

// One callback's arguments, copied so that tests can read them after the callback has returned.
// Without a sample, data stays empty, description null and keyframe false.
struct RecordedOutput {
  std::uint64_t reference = 0;
  OSStatus status = noErr;
  EncodeInfoFlags flags = 0;
  std::vector<std::uint8_t> data;  // length-prefixed
  std::shared_ptr<const platform::VideoFormatDescription> description;
  bool keyframe = false;
  std::thread::id thread;
};

// The refCon of a session's plain callback.
class OutputRecorder {
 public:
  static void callback(void* refCon, std::uint64_t reference, OSStatus status, EncodeInfoFlags flags,
                       const CompressedSampleBuffer* sample) {
    // The refCon must be the recorder itself, so the recorder has to outlive the session that
    // calls it.
    static_cast<OutputRecorder*>(refCon)->record(reference, status, flags, sample);
  }
  CompressionOutputCallbackRecord record() { return {&OutputRecorder::callback, this}; }

  std::vector<RecordedOutput> outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return outputs_.size();
  }

  // Makes the callback of frame `reference` wait until release().
  void holdAt(std::uint64_t reference) { holdAt_ = reference; }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    // The held_ flag is never cleared, so a call made after the frame has arrived returns at once.
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void record(std::uint64_t reference, OSStatus status, EncodeInfoFlags flags, const CompressedSampleBuffer* sample) {
    RecordedOutput output{reference, status, flags, {}, nullptr, false, std::this_thread::get_id()};
    if (sample) {
      output.data.assign(sample->sample.data().begin(), sample->sample.data().end());
      output.description = sample->sample.formatDescription();
      output.keyframe = !sample->notSync;
    }
    // The copy is made before locking. A unique_lock is needed because the wait below gives up the
    // mutex, which lets count(), outputs() and release() run while the callback is held.
    std::unique_lock lock(mutex_);
    // Stored before the wait, so a held frame already counts as an output.
    outputs_.push_back(std::move(output));
    if (holdAt_ && *holdAt_ == reference) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedOutput> outputs_;
  // Written without the mutex, so holdAt() belongs before the first frame is submitted.
  std::optional<std::uint64_t> holdAt_;
  bool held_ = false;
  bool released_ = false;
};

// Annex B of one output, its description's parameter sets first.
inline std::vector<std::uint8_t> annexBOf(const RecordedOutput& output, NALCodec codec) {
  std::vector<std::uint8_t> annexB;
  auto append = [&](std::span<const std::uint8_t> unit) {
    annexB.insert(annexB.end(), {0, 0, 0, 1});
    annexB.insert(annexB.end(), unit.begin(), unit.end());
  };
  // Samples carry no parameter sets of their own, so a decoder needs them ahead of each keyframe.
  if (output.keyframe && output.description) {
    for (const auto& set : NALUParser::parameterSets(*output.description, codec)) append(set.data);
  }
  NALUParser::forEachLengthPrefixedUnit(output.data, append);
  return annexB;
}

}  // namespace qel::codecs::testing
