// The presentation configuration of GpuVideoRenderer (the colour set-up of
// the view port for a frame's contract) and its render record.
#include "media/gpu_video_renderer.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "media/host_time.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;
using core::VTColorPrimaries;
using core::VTTransferFunction;

namespace {

// Renders between two drains of the texture cache: counts 300, 600 and so on trigger one, see
// noteRenderStarted.
constexpr std::uint64_t kRendererFlushInterval = 300;

// The enum value is the index, so the names must stay in the enum's declaration order, and a new
// enumerator needs a name here or the read goes past the array.
std::string_view rendererPrimariesRaw(VTColorPrimaries primaries) {
  static constexpr std::array<std::string_view, 6> kNames{"bt709",  "bt2020",  "display-p3",
                                                          "dci-p3", "smpte-c", "ebu-3213"};
  return kNames[static_cast<std::size_t>(primaries)];
}

// Indexed by enum value in the same way as rendererPrimariesRaw, with the same need to keep both
// lists in step.
std::string_view rendererVTTransferRaw(VTTransferFunction transfer) {
  static constexpr std::array<std::string_view, 6> kNames{"bt709",     "srgb",          "gamma-2.4",
                                                          "gamma-2.6", "smpte-st-2084", "arib-std-b67"};
  return kNames[static_cast<std::size_t>(transfer)];
}

}  // namespace

// ---- Presentation configuration ----

core::VideoColorContract GpuVideoRenderer::frameContract(const p::PixelBuffer& buffer) const {
  // The configured HDR transfer is passed as a hint when the renderer does not follow the input's
  // own colours; in following mode the hint stays empty. The lock covers just this read, and
  // detection from the buffer runs outside it.
  std::optional<VTTransferFunction> hint;
  {
    std::lock_guard render(renderLock_);
    if (!followsInputColorContract_) hint = record_.configuredHDRTransfer;
  }
  return color::VideoColorSignal::effectiveContract(buffer, hint, color::VideoColorDetection::fromPixelBuffer(buffer));
}

// HDR output needs a PQ or HLG transfer and, unless forced, a display with EDR active. `force`
// skips the display test but not the transfer test: a BT.709 contract in following mode gives
// false either way. An unset configured transfer matches neither value and also gives false.
bool GpuVideoRenderer::usesHDROutput(const core::VideoColorContract& contract, bool force) const {
  std::optional<VTTransferFunction> transfer;
  {
    std::lock_guard render(renderLock_);
    transfer = followsInputColorContract_ ? std::optional{contract.transfer} : record_.configuredHDRTransfer;
  }
  if (transfer != VTTransferFunction::pq && transfer != VTTransferFunction::hlg) return false;
  return force || hdrDisplayManager_->isEDRActive();
}

// Limited to PQ, so mastering bytes attached to frames of other transfers neither reach the
// configuration nor cause it to be redone.
std::optional<std::vector<std::uint8_t>> GpuVideoRenderer::masteringData(
    const p::PixelBuffer& buffer, const core::VideoColorContract& contract) const {
  if (contract.transfer != VTTransferFunction::pq) return std::nullopt;
  return buffer.attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey);
}

// Compares what configurePresentation last recorded with what this frame and view port need; a
// single difference asks for a new configuration. The layer is compared by identity and by its
// actual colour space, so swapping the layer or changing its colour space elsewhere is noticed
// too.
bool GpuVideoRenderer::needsPresentationConfiguration(const core::VideoColorContract& contract, bool hdr,
                                                      const std::optional<std::vector<std::uint8_t>>& mastering,
                                                      const std::optional<p::ColorSpace>& nativeColorSpace,
                                                      VideoViewPort& viewPort) const {
  std::lock_guard render(renderLock_);
  const auto& r = record_;
  // The last condition applies when a presentation transfer is set: configurePresentation then
  // chose a half-float format, so another format on the view port means the set-up no longer
  // holds.
  const bool same =
      r.renderedColorContract == contract && r.renderedColorLayer == viewPort.layer().identity() &&
      viewPort.layer().colorSpace() == r.renderedColorSpace && nativeColorSpace == r.renderedNativeColorSpace &&
      !r.renderedInReferenceMode && r.isHDROutput == hdr && mastering == r.renderedMasteringData &&
      (!r.presentationTransferID || viewPort.colorPixelFormat() == p::PresentationPixelFormat::rgba16Float);
  return !same;
}

// Sets up layer, view port and record for one contract, under renderLock_ throughout so that no
// render sees half of it. Returns false when the plan has no colour space for the layer.
bool GpuVideoRenderer::configurePresentation(const core::VideoColorContract& contract, bool hdr,
                                             const p::PixelBuffer& buffer, VideoViewPort& viewPort,
                                             const std::optional<p::ColorSpace>& nativeColorSpace,
                                             bool /*referenceMode*/, bool gradingPlayback,
                                             const std::optional<std::vector<std::uint8_t>>& mastering) {
  std::lock_guard render(renderLock_);
  auto& r = record_;
  const bool shaderConversion = gradingPlayback || followsInputColorContract_;
  const auto plan = presentationColorPlan(contract, hdr, shaderConversion, viewerColorProfile_, nativeColorSpace);
  // Tested before the first write, so a refused contract leaves the record, the layer and the view
  // port as they were.
  if (!plan.layerColorSpace) {
    logger_->error("Unsupported display colour space for {}/{}", rendererPrimariesRaw(contract.primaries),
                   rendererVTTransferRaw(contract.transfer));
    return false;
  }
  // The view port keeps its format only for SDR without shader conversion and without a transfer
  // ID. One of these being otherwise is enough for half floats: an SDR frame during grading
  // playback, for instance, gets rgba16Float.
  const auto pixelFormat = !hdr && !shaderConversion && !plan.transferID ? viewPort.colorPixelFormat()
                                                                         : p::PresentationPixelFormat::rgba16Float;
  // These fields feed makeConvertParams. SDR output is recorded as sRGB whatever the contract
  // says; HDR output is PQ for a PQ contract and HLG for the rest.
  r.currentTransfer = !hdr                                          ? TransferFunction::srgb
                      : contract.transfer == VTTransferFunction::pq ? TransferFunction::pq
                                                                    : TransferFunction::hlg;
  r.isHDROutput = hdr;
  r.presentationTransferID = plan.transferID;
  r.displayGamut = plan.displayGamut;
  r.sourceLuma = color::VideoGamutTransform::luminanceCoefficients(contract.primaries);

  // `mastering` serves as the gate, while the values are parsed from the buffer. The peak comes
  // from mastering data first, then, for PQ alone, from the configured metadata; otherwise
  // toneMapPeakNits receives an empty value.
  const auto masteringInfo = mastering ? color::MasteringDisplayInfo::fromPixelBuffer(buffer) : std::nullopt;
  std::optional<std::uint32_t> peakCode;
  if (masteringInfo) {
    peakCode = masteringInfo->maxLuminance;
  } else if (contract.transfer == VTTransferFunction::pq) {
    peakCode = streamPeakCode(r.configuredHDRMetadata);
  }
  r.toneMapSourcePeakNits = toneMapPeakNits(peakCode);

  hdrDisplayManager_->configure(viewPort.layer(), r.currentTransfer, r.configuredHDRMetadata, masteringInfo);
  // Written after hdrDisplayManager_->configure, so the plan's format and colour space are the
  // last values set here. Layer and view port get the same pair, which
  // needsPresentationConfiguration later checks.
  viewPort.setColorPixelFormat(pixelFormat);
  viewPort.layer().setPixelFormat(pixelFormat);
  viewPort.layer().setColorSpace(plan.layerColorSpace);
  viewPort.setColorSpace(plan.layerColorSpace);

  // The key for the next needsPresentationConfiguration call. It is written last and must cover
  // each input compared there, or the configuration would repeat on every frame or miss a change.
  r.renderedColorLayer = viewPort.layer().identity();
  r.renderedColorContract = contract;
  r.renderedColorSpace = plan.layerColorSpace;
  r.renderedSourceColorSpace = plan.sourceColorSpace;
  r.renderedMasteringData = mastering;
  r.renderedNativeColorSpace = nativeColorSpace;
  r.renderedInReferenceMode = false;
  // Zero matches no real frame size, so the next ensureIntermediatesLocked builds new
  // intermediates. Zero as the last view stands for none, as in setLastRenderedView.
  r.intermediateWidth = 0;
  r.intermediateHeight = 0;
  r.lastRenderedView = 0;
  return true;
}

// Tells whether an arriving frame fits the recorded configuration. The lock is taken in two short
// sections because frameContract and usesHDROutput take renderLock_ themselves.
bool GpuVideoRenderer::arrivalConfigurationMatches(const p::PixelBuffer& buffer, p::PresentationLayer& layer) const {
  const auto contract = frameContract(buffer);
  bool referenceMode = false;
  {
    std::lock_guard render(renderLock_);
    const auto& r = record_;
    if (r.renderedColorLayer != layer.identity() || r.renderedColorContract != contract) return false;
    if (layer.colorSpace() != r.renderedColorSpace) return false;
    // Copied out for use after the lock is released; it becomes the `force` argument of
    // usesHDROutput.
    referenceMode = r.renderedInReferenceMode;
    if (contract.transfer == VTTransferFunction::pq && masteringData(buffer, contract) != r.renderedMasteringData) {
      return false;
    }
  }
  const bool hdr = usesHDROutput(contract, referenceMode);
  std::lock_guard render(renderLock_);
  return record_.isHDROutput == hdr;
}

// ---- Render record ----

GpuVideoRenderer::ShaderColourState GpuVideoRenderer::shaderColourState() const {
  // Copies the colour fields that makeConvertParams reads, so a caller can save them and put them
  // back with setShaderColourState.
  std::lock_guard render(renderLock_);
  const auto& r = record_;
  return {r.currentTransfer, r.isHDROutput, r.presentationTransferID,
          r.displayGamut,    r.sourceLuma,  r.toneMapSourcePeakNits};
}

// Leaves the rendered... fields alone, but isHDROutput and presentationTransferID are also
// compared in needsPresentationConfiguration, so a state set here can cause a new configuration.
void GpuVideoRenderer::setShaderColourState(const ShaderColourState& state) {
  std::lock_guard render(renderLock_);
  auto& r = record_;
  r.currentTransfer = state.currentTransfer;
  r.isHDROutput = state.isHDROutput;
  r.presentationTransferID = state.presentationTransferID;
  r.displayGamut = state.displayGamut;
  r.sourceLuma = state.sourceLuma;
  r.toneMapSourcePeakNits = state.toneMapSourcePeakNits;
}

// Returns a copy, which the caller can read without holding renderLock_.
GpuVideoRenderer::RenderRecord GpuVideoRenderer::renderRecord() const {
  std::lock_guard render(renderLock_);
  return record_;
}

// Keeps the view's identity rather than its pointer, so nothing here can reach a view that is
// gone.
void GpuVideoRenderer::setLastRenderedView(const VideoViewPort* view) {
  std::lock_guard render(renderLock_);
  record_.lastRenderedView = view != nullptr ? view->identity() : 0;
}

// Guarded by bufferLock_, unlike the record's getters, which use renderLock_.
std::uint64_t GpuVideoRenderer::bufferGeneration() const {
  std::lock_guard buffer(bufferLock_);
  return bufferGeneration_;
}

std::uint64_t GpuVideoRenderer::planeTextureFlushes() const {
  std::lock_guard render(renderLock_);
  return planeTextureFlushes_;
}

const p::Clocks& GpuVideoRenderer::clocks() const {
  return options_.clocks ? *options_.clocks : p::SystemClocks::instance();
}

double GpuVideoRenderer::nowSeconds() const { return hostSecondsNow(clocks()); }

void GpuVideoRenderer::noteRenderStarted() {
  bool flush = false;
  {
    std::lock_guard render(renderLock_);
    ++record_.submittedFrameCount;
    // The count is raised first, so the 300th render flushes and the first does not.
    flush = record_.submittedFrameCount % kRendererFlushInterval == 0;
    if (flush) ++planeTextureFlushes_;
  }
  // The drain runs on the queue because the textures belong to its context. sync blocks the
  // caller, so it comes after renderLock_ is released; holding the lock could deadlock with queue
  // work that wants it.
  if (flush) queue_->sync([this] { textureCache_->drain(); });
}

}  // namespace qel::media
