// Frame resources, the delivery of scope results, the unpacking of packed
// pictures for the scopes, and the scope settings and step of
// GpuVideoRenderer.
#include "media/gpu_video_renderer.hpp"

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "color/core_video_color_metadata.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;
using core::VTColorPrimaries;

namespace {

color::ColorPrimaries rendererScopePrimaries(VTColorPrimaries primaries) {
  switch (primaries) {
    case VTColorPrimaries::bt2020: return color::ColorPrimaries::rec2020;
    case VTColorPrimaries::displayP3: return color::ColorPrimaries::displayP3;
    case VTColorPrimaries::dciP3: return color::ColorPrimaries::dciP3;
    default: return color::ColorPrimaries::rec709;
  }
}

std::optional<VTColorPrimaries> rendererPrimariesAttachment(const p::PixelBuffer& buffer) {
  const auto text = buffer.attachments().text(p::kCVImageBufferColorPrimariesKey);
  if (!text) return std::nullopt;
  for (auto primaries : {VTColorPrimaries::bt709, VTColorPrimaries::bt2020, VTColorPrimaries::displayP3,
                         VTColorPrimaries::dciP3, VTColorPrimaries::smpteC, VTColorPrimaries::ebu3213}) {
    if (color::cvColorPrimaries(primaries) == *text) return primaries;
  }
  return std::nullopt;
}

}  // namespace

// ---- Frame resources and scope delivery ----

void FrameResources::addCompletionCleanup(std::function<void()> cleanup) {
  {
    std::lock_guard lock(cleanupLock_);
    if (!didFinish_) {
      completionCleanups_.push_back(std::move(cleanup));
      return;
    }
  }
  cleanup();
}

void FrameResources::finish() {
  std::vector<std::function<void()>> cleanups;
  {
    std::lock_guard lock(cleanupLock_);
    if (didFinish_) return;
    didFinish_ = true;
    cleanups.swap(completionCleanups_);
  }
  for (auto& cleanup : cleanups) cleanup();
}

ScopeDelivery::ScopeDelivery(FrameCallback onFrame, WaveformCallback onLegacyWaveform,
                             std::shared_ptr<p::SerialQueue> queue)
    : onFrame_(std::move(onFrame)), onLegacyWaveform_(std::move(onLegacyWaveform)), queue_(std::move(queue)) {}

void ScopeDelivery::attach(std::shared_ptr<VideoScopeJob> job) {
  std::lock_guard lock(lock_);
  job_ = std::move(job);
  unavailable_ = false;
  handledStorage_ = true;
}

void ScopeDelivery::markUnavailable() {
  std::lock_guard lock(lock_);
  unavailable_ = true;
  handledStorage_ = true;
}

void ScopeDelivery::markHandled() {
  std::lock_guard lock(lock_);
  handledStorage_ = true;
}

bool ScopeDelivery::handled() const {
  std::lock_guard lock(lock_);
  return handledStorage_;
}

void ScopeDelivery::finish(bool success) {
  std::shared_ptr<VideoScopeJob> job;
  bool unavailable = false;
  {
    std::lock_guard lock(lock_);
    job = std::move(job_);
    job_.reset();
    unavailable = std::exchange(unavailable_, false);
  }
  if (!job && !unavailable) return;
  queue_->post([job, success, onFrame = onFrame_, onWaveform = onLegacyWaveform_] {
    if (!job) {
      if (onFrame) onFrame(color::VideoScopeFrame::empty());
      if (onWaveform) onWaveform(color::ScopeWaveformSnapshot{});
      return;
    }
    auto result = job->resolve(success, onWaveform != nullptr);
    if (!result) return;
    if (onFrame) onFrame(result->frame);
    if (result->waveform && onWaveform) onWaveform(*result->waveform);
  });
}

// ---- Packed unpacking ----

void recordUyvyUnpack(gpu::GpuCommandBuffer& commandBuffer, std::shared_ptr<gpu::GpuProgram> program,
                      std::shared_ptr<gpu::GpuTextureLease> packed, std::shared_ptr<p::PixelBuffer> buffer, bool yuyv,
                      UnpackTargets targets) {
  commandBuffer.addCommand([program = std::move(program), packed = std::move(packed), buffer = std::move(buffer), yuyv,
                            targets = std::move(targets)]() -> std::expected<void, gpu::GpuError> {
    auto planes = targets();
    if (!planes) return std::unexpected(planes.error());
    auto texture = packed->texture();
    if (!texture) return std::unexpected(texture.error());
    if (auto up = (*texture)->upload(buffer->planeBytes(0), buffer->bytesPerRow(0)); !up) return up;
    program->use();
    program->setUniform("yuyvOrder", std::uint32_t{yuyv ? 1u : 0u});
    program->setUniform("lumaWidth", static_cast<std::uint32_t>(buffer->width()));
    (*texture)->bindSampler(0);
    planes->first->bindImage(1, gpu::GpuImageAccess::writeOnly);
    planes->second->bindImage(2, gpu::GpuImageAccess::writeOnly);
    return gpu::dispatchComputeCovering(*program, (*texture)->width(), (*texture)->height());
  });
}

void recordV210Unpack(gpu::GpuCommandBuffer& commandBuffer, std::shared_ptr<gpu::GpuProgram> program,
                      std::shared_ptr<p::PixelBuffer> buffer, UnpackTargets targets) {
  // GL cannot wrap the buffer's memory as a storage buffer, so the rows
  // are copied into one when the command runs.
  commandBuffer.addCommand([program = std::move(program), buffer = std::move(buffer),
                            targets = std::move(targets)]() -> std::expected<void, gpu::GpuError> {
    auto planes = targets();
    if (!planes) return std::unexpected(planes.error());
    const auto width = static_cast<std::uint32_t>(buffer->width());
    const auto height = static_cast<std::uint32_t>(buffer->height());
    auto words = gpu::GpuBuffer::createWith(buffer->planeBytes(0));
    if (!words) return std::unexpected(words.error());
    program->use();
    program->setUniform("v210Size", std::array<std::uint32_t, 2>{width, height});
    program->setUniform("v210BytesPerRow", static_cast<std::uint32_t>(buffer->bytesPerRow(0)));
    words->bindStorage(0);
    planes->first->bindImage(0, gpu::GpuImageAccess::writeOnly);
    planes->second->bindImage(1, gpu::GpuImageAccess::writeOnly);
    return gpu::dispatchComputeCovering(*program, (width + 5) / 6, height);
  });
}

// Packed 4:2:2 pictures are unpacked for the scopes into planes of their
// own, as the ungraded path unpacks them for drawing: 8-bit R8/RG8 for
// '2vuy' and 'yuvf', 10-bit R16/RG16 for 'v210'.
std::optional<std::pair<ScopeTextureSource, ScopeTextureSource>> GpuVideoRenderer::unpackedScopeTextures(
    const std::shared_ptr<p::PixelBuffer>& buffer, gpu::GpuCommandBuffer& commandBuffer, FrameResources& resources) {
  const auto format = buffer->pixelFormat();
  const bool v210 = format == p::fourCC("v210");
  std::shared_ptr<gpu::GpuProgram> program;
  {
    std::lock_guard render(renderLock_);
    const bool disabled = v210 ? disabledPipelines_.v210 : disabledPipelines_.uyvy;
    if (!disabled) program = v210 ? pipelines_->programs.v210 : pipelines_->programs.uyvy;
  }
  if (!program || buffer->width() < 1 || buffer->height() < 1) return std::nullopt;
  const auto width = static_cast<std::uint32_t>(buffer->width());
  const auto height = static_cast<std::uint32_t>(buffer->height());
  const auto lease = [&](gpu::GpuTextureFormat textureFormat, std::uint32_t w) {
    auto made = textureCache_->lease(textureFormat, w, height, commandBuffer);
    if (made) resources.textures.push_back(*made);
    return made ? *made : nullptr;
  };
  auto luma = lease(v210 ? gpu::GpuTextureFormat::r16 : gpu::GpuTextureFormat::r8, width);
  auto chroma = lease(v210 ? gpu::GpuTextureFormat::rg16 : gpu::GpuTextureFormat::rg8, (width + 1) / 2);
  if (!luma || !chroma) return std::nullopt;
  UnpackTargets targets = [luma,
                           chroma]() -> std::expected<std::pair<gpu::GpuTexture*, gpu::GpuTexture*>, gpu::GpuError> {
    auto y = luma->texture();
    if (!y) return std::unexpected(y.error());
    auto c = chroma->texture();
    if (!c) return std::unexpected(c.error());
    return std::pair{*y, *c};
  };
  commandBuffer.keepAlive(buffer);
  if (v210) {
    recordV210Unpack(commandBuffer, std::move(program), buffer, std::move(targets));
  } else {
    auto packed = lease(gpu::GpuTextureFormat::rgba8, width == 1 ? 1 : width / 2);
    if (!packed) return std::nullopt;
    recordUyvyUnpack(commandBuffer, std::move(program), std::move(packed), buffer, format == p::fourCC("yuvf"),
                     std::move(targets));
  }
  const auto source = [](std::shared_ptr<gpu::GpuTextureLease> planeLease) -> ScopeTextureSource {
    return [planeLease = std::move(planeLease)] { return planeLease->texture(); };
  };
  return std::pair{source(std::move(luma)), source(std::move(chroma))};
}

// ---- Scope settings ----

void GpuVideoRenderer::setScopeSettings(const color::VideoScopeSettings& settings) {
  bool prepare = false;
  {
    std::lock_guard scope(scopeStateLock_);
    const auto old = std::exchange(scopeSettings_, settings);
    prepare = settings.isActive() && settings != old;
    if (prepare) {
      lastScopeTraceAvailable_.reset();
      lastScopedGeneration_ = 0;
    }
  }
  if (!prepare) return;
  scopeEngine_->prepareIfNeeded();
  scopeEngine_->resetSampleTime();
}

color::VideoScopeSettings GpuVideoRenderer::scopeSettings() const {
  std::lock_guard scope(scopeStateLock_);
  return scopeSettings_;
}

bool GpuVideoRenderer::scopesEnabled() const {
  std::lock_guard scope(scopeStateLock_);
  return scopeSettings_.isActive();
}

void GpuVideoRenderer::setScopesEnabled(bool enabled) {
  auto settings = scopeSettings();
  if (settings.isActive() == enabled) return;
  settings.visibleKinds = enabled ? std::set{color::VideoScopeKind::waveform} : std::set<color::VideoScopeKind>{};
  setScopeSettings(settings);
}

void GpuVideoRenderer::resetScopeLightMaximums() { scopeEngine_->resetLightMaximums(); }

void GpuVideoRenderer::resetScopeState() {
  {
    std::lock_guard scope(scopeStateLock_);
    lastScopeTraceAvailable_.reset();
    lastScopedGeneration_ = 0;
  }
  scopeEngine_->resetRangeFilter();
  scopeEngine_->resetSampleTime();
}

void GpuVideoRenderer::setScopeStreamPrimaries(std::optional<VTColorPrimaries> primaries) {
  std::lock_guard scope(scopeStateLock_);
  scopeStreamPrimaries_ = primaries;
}

void GpuVideoRenderer::setOnScopeFrame(ScopeDelivery::FrameCallback callback) {
  ScopeDelivery::FrameCallback old;
  {
    std::lock_guard scope(scopeStateLock_);
    old = std::exchange(onScopeFrame_, std::move(callback));
  }
  // `old` is released here, outside the lock.
}

void GpuVideoRenderer::setOnScopeWaveform(ScopeDelivery::WaveformCallback callback) {
  ScopeDelivery::WaveformCallback old;
  std::lock_guard scope(scopeStateLock_);
  old = std::exchange(onScopeWaveform_, std::move(callback));
}

void GpuVideoRenderer::setOnScopePixelFormat(std::function<void(p::FourCharCode)> callback) {
  std::function<void(p::FourCharCode)> old;
  {
    std::lock_guard scope(scopeStateLock_);
    old = std::exchange(onScopePixelFormat_, std::move(callback));
  }
}

void GpuVideoRenderer::notifyScopePixelFormat(p::FourCharCode pixelFormat) {
  std::function<void(p::FourCharCode)> callback;
  bool changed = false;
  {
    std::lock_guard scope(scopeStateLock_);
    changed = pixelFormat != lastNotifiedScopeFormat_;
    if (changed) lastNotifiedScopeFormat_ = pixelFormat;
    callback = onScopePixelFormat_;
  }
  // The copy keeps this callback alive even if it is replaced meanwhile.
  if (changed && callback) callback(pixelFormat);
}

std::optional<ScopeRequest> GpuVideoRenderer::makeScopeRequest(std::uint64_t generation) {
  std::lock_guard scope(scopeStateLock_);
  if (!scopeSettings_.isActive()) return std::nullopt;
  return ScopeRequest{scopeSettings_, generation,
                      std::make_shared<ScopeDelivery>(onScopeFrame_, onScopeWaveform_, scopeDeliveryQueue_)};
}

std::optional<bool> GpuVideoRenderer::lastScopeTraceAvailable() const {
  std::lock_guard scope(scopeStateLock_);
  return lastScopeTraceAvailable_;
}

std::uint64_t GpuVideoRenderer::lastScopedGeneration() const {
  std::lock_guard scope(scopeStateLock_);
  return lastScopedGeneration_;
}

void GpuVideoRenderer::setLastScopedGeneration(std::uint64_t generation) {
  std::lock_guard scope(scopeStateLock_);
  lastScopedGeneration_ = generation;
}

std::optional<color::VideoScopeSignal> GpuVideoRenderer::scopeSignal(const p::PixelBuffer& buffer) {
  const p::FourCharCode format = buffer.pixelFormat();
  const auto depth = GpuVideoRenderParams::yCbCrBitDepth(format);
  if (!depth) return std::nullopt;
  std::optional<core::SignalRange> levels;
  {
    std::lock_guard render(renderLock_);
    levels = signalRangeOverride_;
  }
  const bool fullRange = color::isFullRangeSignal(format, levels);
  const TransferFunction transfer = color::transferFunction(buffer);
  std::optional<VTColorPrimaries> primaries = rendererPrimariesAttachment(buffer);
  if (!primaries) {
    std::lock_guard scope(scopeStateLock_);
    primaries = scopeStreamPrimaries_;
  }
  if (!primaries) {
    primaries = transfer == TransferFunction::pq || transfer == TransferFunction::hlg ? VTColorPrimaries::bt2020
                                                                                      : VTColorPrimaries::bt709;
  }
  const auto matrixText = buffer.attachments().text(p::kCVImageBufferYCbCrMatrixKey);
  const auto matrix = (matrixText ? color::matrixCoefficientsFromCV(*matrixText) : std::nullopt)
                          .value_or(color::MatrixCoefficients::bt709);
  return color::VideoScopeSignal::fromColorModel(*depth, fullRange ? core::SignalRange::full : core::SignalRange::video,
                                                 matrix, transfer, rendererScopePrimaries(*primaries));
}

void GpuVideoRenderer::flushScopeDeliveries() {
  scopeDeliveryQueue_->sync([] {});
}

void GpuVideoRenderer::markScopeUnavailable(ScopeDelivery& delivery) {
  std::optional<bool> old;
  {
    std::lock_guard scope(scopeStateLock_);
    old = std::exchange(lastScopeTraceAvailable_, false);
  }
  if (!old || *old) delivery.markUnavailable();
  delivery.markHandled();
}

void GpuVideoRenderer::scopeStep(const std::shared_ptr<p::PixelBuffer>& buffer, const ScopeRequest& request,
                                 ScopeTextureSource luma, ScopeTextureSource chroma,
                                 gpu::GpuCommandBuffer& commandBuffer) {
  auto& delivery = *request.delivery;
  const auto signal = scopeSignal(*buffer);
  if (!signal) return markScopeUnavailable(delivery);
  if (scopeEngine_->prepareFailed()) return markScopeUnavailable(delivery);
  if (!scopeEngine_->shouldSample(request.generation, buffer->width(), nowSeconds())) {
    return;
  }
  if (!luma || !chroma) return markScopeUnavailable(delivery);
  auto job = scopeEngine_->makeJob(std::move(luma), std::move(chroma), *signal, request.settings, commandBuffer);
  if (!job) return;
  {
    std::lock_guard scope(scopeStateLock_);
    lastScopeTraceAvailable_ = true;
  }
  delivery.attach(std::move(job));
}

}  // namespace qel::media
