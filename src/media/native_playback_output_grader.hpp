// The LUT of the external outputs (DeckLink and NDI) and the grading of
// their frames: first through the managed GPU colour path, and through the
// image layer when that fails for a frame whose range is unambiguous.
//
// The managed path is the shared managed processor's graded-playback recipe
// (BT.709 full-range code values with the LUT applied, waiting for the
// GPU); tests hand in their own. Without one there is no output grading at
// all ("output LUT is unavailable"), as on a machine without a GPU colour
// processor.
//
// Thread note: setLUT on the main thread while grade runs on the output
// path's thread; `lock_` guards only the stored LUT, which is shared by
// reference and used after the lock is released.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "color/cube_lut.hpp"
#include "color/managed_frame_validation.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/native_playback_lut.hpp"
#include "platform/image/gpu_image_renderer.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::media {

class NativePlaybackOutputGrader {
 public:
  using GradeResult = std::expected<std::shared_ptr<platform::PixelBuffer>, color::ManagedVideoProcessingError>;
  // (frame, levels, fallback mastering peak in 0.0001 cd/m², LUT) to a graded RGhA frame.
  using ManagedGrade =
      std::function<GradeResult(const std::shared_ptr<platform::PixelBuffer>&, std::optional<core::SignalRange>,
                                std::optional<std::uint32_t>, const color::CubeLUT&)>;

  // The grader of the player: its managed path is the shared managed
  // processor's graded-playback recipe, run without a command buffer (the
  // call waits for the GPU, then reads the frame back).
  NativePlaybackOutputGrader();
  // A grader with its own managed path (an empty one: no managed processor)
  // and, when given, the image path rendered on the GPU by `images` (else
  // by the image layer's CPU evaluator).
  explicit NativePlaybackOutputGrader(ManagedGrade managed,
                                      std::shared_ptr<platform::image::GpuImageRenderer> images = nullptr);

  // The managed path through ManagedVideoFrameProcessor::shared(); "output
  // LUT is unavailable" when there is none.
  static ManagedGrade sharedManagedGrade();

  // Replaces (or, with none, clears) the output LUT.
  void setLUT(std::optional<color::CubeLUT> lut);
  bool hasLUT() const;
  std::shared_ptr<const NativePlaybackLUT> lut() const;

  // The frame graded. Errors: processingFailed ("output LUT is unavailable")
  // without a LUT or a managed path; the managed path's error when the frame's
  // range is read against its format (levels) or the image path fails too.
  GradeResult grade(const std::shared_ptr<platform::PixelBuffer>& frame, std::optional<core::SignalRange> levels,
                    std::optional<std::uint32_t> fallbackPeak) const;

  // BT.709 primaries and transfer (and matrix when asked) as propagating tags.
  static void tagRec709(platform::PixelBuffer& buffer, bool includeMatrix);

 private:
  std::optional<std::shared_ptr<platform::PixelBuffer>> imageGrade(
      const NativePlaybackLUT& lut, const std::shared_ptr<platform::PixelBuffer>& frame) const;

  const ManagedGrade managed_;
  const std::shared_ptr<platform::image::GpuImageRenderer> images_;
  mutable std::mutex lock_;
  std::shared_ptr<const NativePlaybackLUT> storedLUT_;  // guarded by lock_
};

}  // namespace qel::media
