// Records the renderer's source files share: its programs, the arrival
// target, a pending review capture, a draw's snapshot, the context a
// presenter's attempt runs with, and the names its log lines give values.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "color/color_configuration.hpp"
#include "media/gpu_video_renderer.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"

namespace qel::media {

// The renderer's programs: compiled on its queue, read by the scope
// unpacking and the render path.
using GpuVideoProgramRef = std::shared_ptr<platform::gpu::GpuProgram>;

struct GpuVideoProgramSet {
  GpuVideoProgramRef v210, uyvy, yuvToRGB, eotf;
  GpuVideoProgramRef quadSDR, quadHDR, quadColorManaged, quad10Bit, yuvSDR, yuvHDR, yuv10Bit;
};

struct GpuVideoPipelines {
  // Written on the queue's thread before `succeeded` is published under
  // stateMutex; read by recording threads after that.
  GpuVideoProgramSet programs;

  std::mutex stateMutex;
  bool succeeded = false;  // guarded by stateMutex
};

// The names the renderer's log lines give a transfer and a flag.
inline std::string_view rendererTransferRaw(color::TransferFunction transfer) {
  switch (transfer) {
    case color::TransferFunction::gamma24: return "gamma-2.4";
    case color::TransferFunction::gamma26: return "gamma-2.6";
    case color::TransferFunction::pq: return "smpte-st-2084";
    case color::TransferFunction::hlg: return "arib-std-b67";
    case color::TransferFunction::srgb: break;
  }
  return "srgb";
}

inline const char* rendererBool(bool value) { return value ? "true" : "false"; }

// The view presenting on arrival. The view is held weakly; its layer is a
// part of it, so the layer is kept only as an identity to tell whether a
// drawable still belongs to the target.
struct GpuVideoRenderer::ArrivalPresentationTarget {
  std::weak_ptr<VideoViewPort> view;
  const platform::PresentationLayer* layer = nullptr;
};

struct GpuVideoRenderer::ReviewCaptureRequest {
  platform::Uuid id;
  std::uint64_t epoch = 0;
  // Resumes the waiting coroutine (posted to its executor).
  std::move_only_function<void(ReviewCaptureResult)> resume;
  asio::cancellation_slot slot;
};

// What a draw reads under the buffer lock before it decides anything.
struct GpuVideoRenderer::DrawSnapshot {
  std::uint64_t generation = 0;
  std::shared_ptr<VideoPresentationCadence::Frame> frame;
  std::optional<double> presentationTime;
  PresentedCallback presentedHandler;
  std::shared_ptr<const NativePlaybackLUT> lut;
  bool lutFilter = false;
  const VideoViewPort* arrivalView = nullptr;
  std::shared_ptr<platform::PixelBuffer> buffer;
  std::uint64_t reviewEpoch = 0;
  std::optional<VideoDisplayTick> tick;
  // The frame's own contract, before a LUT forces BT.709.
  std::optional<core::VideoColorContract> detectedContract;
  bool scopesWanted = false;
  color::VideoScopeSettings scopeSettings;
  bool hasLUT() const { return lut != nullptr || lutFilter; }
};

// The renderer's GL context, current on the presenter's thread for its
// attempt when the command queue runs work on the committing thread; a
// worker queue runs everything on its own thread and needs nothing here.
class GpuVideoRenderer::PresenterContext {
 public:
  explicit PresenterContext(platform::gpu::GpuCommandQueue& queue) {
    if (queue.isWorker() || queue.context().isCurrent()) return;
    if (queue.context().makeCurrent()) context_ = &queue.context();
  }
  ~PresenterContext() {
    if (context_) context_->releaseCurrent();
  }
  PresenterContext(const PresenterContext&) = delete;
  PresenterContext& operator=(const PresenterContext&) = delete;

 private:
  platform::gpu::GpuContext* context_ = nullptr;
};

// The luma and chroma textures a packed picture is unpacked into, found
// when the unpack command runs.
using UnpackTargets = std::function<
    std::expected<std::pair<platform::gpu::GpuTexture*, platform::gpu::GpuTexture*>, platform::gpu::GpuError>()>;

// Records uploading a '2vuy' ('yuvf': `yuyv`) picture into `packed` (RGBA8,
// one texel a pair) and unpacking it with `program` into the targets (R8
// luma, RG8 chroma of half the width).
void recordUyvyUnpack(platform::gpu::GpuCommandBuffer& commandBuffer,
                      std::shared_ptr<platform::gpu::GpuProgram> program,
                      std::shared_ptr<platform::gpu::GpuTextureLease> packed,
                      std::shared_ptr<platform::PixelBuffer> buffer, bool yuyv, UnpackTargets targets);

// Records unpacking a 'v210' picture with `program` into the targets (R16
// luma, RG16 chroma of half the width, 10-bit codes in the high bits).
void recordV210Unpack(platform::gpu::GpuCommandBuffer& commandBuffer,
                      std::shared_ptr<platform::gpu::GpuProgram> program, std::shared_ptr<platform::PixelBuffer> buffer,
                      UnpackTargets targets);

}  // namespace qel::media
