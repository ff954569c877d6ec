#include "media/managed_video_frame_processor.hpp"

#include <cmath>

#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "color/video_gamut_transform.hpp"
#include "media/managed_colour_reference.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/runtime/log.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using Error = ManagedVideoProcessingError;
using core::VTTransferFunction;
using p::fourCC;

struct ManagedVideoFrameProcessor::Programs {
  std::expected<gpu::GpuProgram, gpu::GpuError> linearize;
  std::expected<gpu::GpuProgram, gpu::GpuError> manageColour;
};

namespace {

constexpr std::string_view kLinearizeShader = "managed_colour/linearize.comp";
constexpr std::string_view kManageColourShader = "managed_colour/manage_colour.comp";
// The tag of the kernels each command queue keeps (a plain object, so that
// it has an address of its own).
char managedProcessorProgramsTag;

std::unexpected<Error> failed(std::string detail) {
  return std::unexpected(Error::processingFailed(std::move(detail)));
}

bool isInterlaced(const p::PixelBuffer& buffer) {
  const auto fields = buffer.attachments().number(p::kCVImageBufferFieldCountKey);
  return fields && *fields > 1;
}

std::uint32_t transferCode(VTTransferFunction transfer) { return static_cast<std::uint32_t>(transfer); }

std::uint32_t matrixCode(core::VTMatrixCoefficients matrix) {
  switch (matrix) {
    case core::VTMatrixCoefficients::bt601: return 1;
    case core::VTMatrixCoefficients::bt2020nc: return 2;
    case core::VTMatrixCoefficients::bt709: break;
  }
  return 0;
}

gpu::GlslVec4 vec4Of(const std::array<float, 3>& v) { return {v[0], v[1], v[2], 0.0f}; }

// The frame's source planes as textures of the context the passes run in.
struct ManagedSourceTextures {
  gpu::GpuTexture luma;
  gpu::GpuTexture chroma;
  bool rgb = false;
  const gpu::GpuTexture& chromaOrLuma() const { return rgb ? luma : chroma; }
};

std::expected<void, gpu::GpuError> uploadSource(const p::PixelBuffer& buffer, bool rgb,
                                                ManagedSourceTextures& textures) {
  auto luma = gpu::uploadPlane(buffer, 0);
  if (!luma) return std::unexpected(gpu::GpuError{luma.error().kind, "input texture: " + luma.error().message()});
  textures.luma = std::move(*luma);
  textures.rgb = rgb;
  if (rgb) return {};
  auto chroma = gpu::uploadPlane(buffer, 1);
  if (!chroma) return std::unexpected(gpu::GpuError{chroma.error().kind, "input texture: " + chroma.error().message()});
  textures.chroma = std::move(*chroma);
  return {};
}

// The block must outlive the dispatch: deleting a buffer unbinds it.
std::expected<gpu::GpuBuffer, gpu::GpuError> bindParams(const ManagedColourParams& params) {
  auto block = gpu::GpuBuffer::createWith(std::span{&params, 1});
  if (!block) return std::unexpected(block.error());
  block->bindUniform(0);
  return block;
}

std::shared_ptr<const void> erase(std::shared_ptr<const void> object) { return object; }

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
const gpu::GpuContext*& sharedRendererContext() {
  static const gpu::GpuContext* context = nullptr;
  return context;
}

}  // namespace

// ---- Construction ----

ManagedVideoFrameProcessor::ManagedVideoFrameProcessor(Token, std::shared_ptr<gpu::GpuCommandQueue> queue,
                                                       std::shared_ptr<codecs::PixelBufferPoolManager> pools,
                                                       codecs::GpuFrameProcessor* pixels)
    : queue_(std::move(queue)), pools_(std::move(pools)), pixels_(pixels) {}

ManagedVideoFrameProcessor::~ManagedVideoFrameProcessor() {
  // GL objects go on the worker, where their context is current.
  queue_->sync([this] {
    identityLUT_.reset();
    cachedLUT_.reset();
  });
}

ManagedVideoFrameProcessor::Result<std::shared_ptr<ManagedVideoFrameProcessor>> ManagedVideoFrameProcessor::create(
    const Options& options) {
  auto queue = gpu::GpuCommandQueue::createWorker("qel.media.managed-colour", options.shareWith);
  if (!queue) return failed(queue.error().message());
  auto pools = options.pools ? options.pools : codecs::PixelBufferPoolManager::shared();
  auto* pixels = options.pixels != nullptr ? options.pixels : &codecs::GpuFrameProcessor::shared();
  auto processor = std::make_shared<ManagedVideoFrameProcessor>(Token{}, std::move(*queue), std::move(pools), pixels);
  if (auto ready = processor->prepareOnWorker(); !ready) return std::unexpected(ready.error());
  return processor;
}

ManagedVideoFrameProcessor::Result<void> ManagedVideoFrameProcessor::prepareOnWorker() {
  return queue_->sync([this]() -> Result<void> {
    auto programs = programsFor(*queue_);
    if (!programs) return failed(programs.error().message());
    auto identity = gpu::GpuTexture3D::create(2);
    if (!identity) return failed("LUT texture");
    std::vector<float> entries;
    for (int i = 0; i < 8; ++i) {
      entries.insert(entries.end(), {float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1), 1.0f});
    }
    if (!identity->upload(entries)) return failed("LUT texture");
    gpu::finishGpuWork();
    identityLUT_ = std::make_shared<gpu::GpuTexture3D>(std::move(*identity));
    return {};
  });
}

std::shared_ptr<ManagedVideoFrameProcessor> ManagedVideoFrameProcessor::shared() {
  static std::shared_ptr<ManagedVideoFrameProcessor> instance;
  static bool attempted = false;
  std::lock_guard lock(sharedMutex());
  if (!attempted) {
    attempted = true;
    auto made = create(Options{sharedRendererContext(), nullptr, nullptr});
    if (made) {
      instance = std::move(*made);
    } else {
      p::logger("qel.media.metal-renderer")
          ->warn("Managed colour processing is unavailable: {}", made.error().description());
    }
  }
  return instance;
}

void ManagedVideoFrameProcessor::setSharedRendererContext(const gpu::GpuContext* context) {
  std::lock_guard lock(sharedMutex());
  sharedRendererContext() = context;
}

std::expected<ManagedVideoFrameProcessor::Programs*, gpu::GpuError> ManagedVideoFrameProcessor::programsFor(
    gpu::GpuCommandQueue& queue) {
  auto programs = std::static_pointer_cast<Programs>(queue.localObject(&managedProcessorProgramsTag, [] {
    auto library = gpu::ShaderLibrary::locate();
    if (!library)
      return std::make_shared<Programs>(Programs{std::unexpected(library.error()), std::unexpected(library.error())});
    return std::make_shared<Programs>(
        Programs{library->compileCompute(kLinearizeShader), library->compileCompute(kManageColourShader)});
  }));
  // A compile failure is kept with the queue, not retried per frame.
  if (!programs->linearize) return std::unexpected(programs->linearize.error());
  if (!programs->manageColour) return std::unexpected(programs->manageColour.error());
  return programs.get();
}

// ---- Checks and lookups ----

ManagedVideoFrameProcessor::Result<void> ManagedVideoFrameProcessor::validate(
    const color::VideoProcessingSettings& settings) {
  auto checked = color::validate(settings);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

ManagedVideoFrameProcessor::Result<ManagedPlaneLayout> ManagedVideoFrameProcessor::planeLayout(
    p::FourCharCode pixelFormat) {
  if (auto layout = codecs::GpuFrameProcessor::yuvLayout(pixelFormat)) {
    return ManagedPlaneLayout{layout->bitDepth, layout->horizontal, layout->vertical};
  }
  return std::unexpected(Error::unsupportedSource("pixel format " + std::to_string(pixelFormat)));
}

ManagedVideoFrameProcessor::Result<core::VideoColorContract> ManagedVideoFrameProcessor::resolveSourceColor(
    const p::PixelBuffer& buffer, const color::VideoProcessingSettings& settings) {
  const p::FourCharCode format = buffer.pixelFormat();
  if (settings.sourceOverride) {
    core::VideoColorContract contract = *settings.sourceOverride;
    if (settings.inputRangeOverride) {
      contract.range = color::isFullRangeSignal(format, settings.inputRangeOverride) ? core::SignalRange::full
                                                                                     : core::SignalRange::video;
    }
    return contract;
  }
  if (auto issue = color::sourceColorIssue(buffer)) return std::unexpected(*issue);
  const auto detection = color::VideoColorDetection::fromPixelBuffer(buffer);
  const auto& attachments = buffer.attachments();
  const std::pair<bool, std::string_view> fields[] = {
      {detection.assumedPrimaries, p::kCVImageBufferColorPrimariesKey},
      {detection.assumedTransfer, p::kCVImageBufferTransferFunctionKey},
      {detection.assumedMatrix, p::kCVImageBufferYCbCrMatrixKey},
  };
  for (const auto& [unknown, key] : fields) {
    if (unknown && attachments.contains(key)) {
      return std::unexpected(
          Error::unsupportedSource("unrecognized " + std::string(key) + "; select a supported source override"));
    }
  }
  if (auto matrix = attachments.text(p::kCVImageBufferYCbCrMatrixKey)) {
    if (*matrix != p::kCVImageBufferYCbCrMatrix_ITU_R_709_2 && *matrix != p::kCVImageBufferYCbCrMatrix_ITU_R_2020 &&
        *matrix != p::kCVImageBufferYCbCrMatrix_ITU_R_601_4) {
      return std::unexpected(Error::unsupportedSource("unrecognized matrix tag; select a supported source override"));
    }
  }
  if (detection.hasAssumptions() && attachments.contains(p::kCVImageBufferICCProfileKey)) {
    return std::unexpected(Error::unsupportedSource("arbitrary ICC profile; select a supported source override"));
  }
  core::VideoColorContract contract = detection.contract;
  contract.range = color::isFullRangeSignal(format, settings.inputRangeOverride) ? core::SignalRange::full
                                                                                 : core::SignalRange::video;
  return contract;
}

ManagedVideoFrameProcessor::Result<std::uint32_t> ManagedVideoFrameProcessor::resolveSourceColorPacked(
    const p::PixelBuffer& buffer, const color::VideoProcessingSettings& settings) {
  auto contract = resolveSourceColor(buffer, settings);
  if (!contract) return std::unexpected(contract.error());
  return contract->packed();
}

ManagedVideoFrameProcessor::Result<std::shared_ptr<gpu::GpuTexture3D>> ManagedVideoFrameProcessor::lutTexture(
    const color::CubeLUT* lut) {
  if (lut == nullptr) return identityLUT_;
  std::lock_guard lock(lutLock_);
  if (cachedLUT_) {
    const auto& cached = cachedLUT_->first;
    if (cached.size == lut->size && cached.domainMin == lut->domainMin && cached.domainMax == lut->domainMax &&
        cached.data.identity() == lut->data.identity()) {
      return cachedLUT_->second;
    }
  }
  for (float sample : lut->data) {
    if (!std::isfinite(sample)) return std::unexpected(Error::invalidSettings("nonfinite LUT sample"));
  }
  const auto edge = static_cast<std::uint32_t>(lut->size);
  auto texture = queue_->sync([&]() -> std::optional<gpu::GpuTexture3D> {
    auto made = gpu::GpuTexture3D::create(edge);
    if (!made || !made->upload(std::span<const float>(lut->data.data(), lut->data.size()))) return std::nullopt;
    // Visible to the renderer's context, which shares it, from here on.
    gpu::finishGpuWork();
    return std::move(*made);
  });
  if (!texture) return failed("LUT allocation");
  auto shared = std::make_shared<gpu::GpuTexture3D>(std::move(*texture));
  if (cachedLUT_) queue_->releaseOnContext(erase(std::move(cachedLUT_->second)));
  cachedLUT_.emplace(*lut, shared);
  return shared;
}

ManagedVideoFrameProcessor::Result<PixelBufferRef> ManagedVideoFrameProcessor::unpackPackedYUV(
    const PixelBufferRef& buffer, bool fullRange) {
  const p::FourCharCode format = buffer->pixelFormat();
  const auto range = fullRange ? core::SignalRange::full : core::SignalRange::video;
  if (format == fourCC("2vuy") || format == fourCC("yuvf")) {
    auto unpacked = pixels_->convert(buffer, fullRange ? fourCC("422f") : fourCC("422v"), range);
    if (!unpacked) return failed("packed UYVY decode");
    return unpacked;
  }
  if (format == fourCC("v210")) {
    auto unpacked = pixels_->convert(buffer, fullRange ? fourCC("xf22") : fourCC("x422"), range);
    if (!unpacked) return failed("packed v210 decode");
    return unpacked;
  }
  return buffer;
}

ManagedVideoFrameProcessor::Result<ManagedColourParams> ManagedVideoFrameProcessor::makeParams(
    const p::PixelBuffer& unpacked, const p::PixelBuffer& original, const core::VideoColorContract& source,
    const core::VideoColorContract& target, const color::VideoProcessingSettings& settings, bool grade) const {
  Params params;
  const p::FourCharCode format = unpacked.pixelFormat();
  if (format == p::kCVPixelFormatType_32BGRA || format == p::kCVPixelFormatType_64RGBAHalf) {
    params.rgb = 1;
    params.depth = 8;
  } else {
    auto layout = planeLayout(format);
    if (!layout) return std::unexpected(layout.error());
    params.depth = layout->depth;
    params.horizontal = layout->horizontal;
    params.vertical = layout->vertical;
  }
  const auto siting = codecs::GpuFrameProcessor::chromaSiting(original);
  params.transform = gpu::makeGlslMat3(color::VideoGamutTransform::matrix(source.primaries, target.primaries));
  params.sourceLuma = vec4Of(color::VideoGamutTransform::luminanceCoefficients(source.primaries));
  params.targetLuma = vec4Of(color::VideoGamutTransform::luminanceCoefficients(target.primaries));
  if (settings.cdl) {
    params.slope = vec4Of(settings.cdl->slope);
    params.offset = vec4Of(settings.cdl->offset);
    params.power = vec4Of(settings.cdl->power);
    params.saturation = settings.cdl->saturation;
  }
  if (settings.lut) {
    params.domainMin = vec4Of(settings.lut->domainMin);
    params.domainMax = vec4Of(settings.lut->domainMax);
  }
  params.sourceTransfer = transferCode(source.transfer);
  params.targetTransfer = transferCode(target.transfer);
  params.matrix = matrixCode(source.matrix);
  params.full = source.range == core::SignalRange::full ? 1 : 0;
  params.grade = grade ? 1 : 0;
  params.lutSize = grade && settings.lut ? static_cast<std::uint32_t>(settings.lut->size) : 0;
  params.sdrWhite = settings.sdrReferenceWhiteNits;
  params.hlgPeak = settings.hlgDisplayPeakNits;
  params.siteX = siting.x;
  params.siteY = siting.y;
  if (source.isHDR() && !target.isHDR() && settings.hdrToSDR.kind == color::HDRToSDRPolicy::Kind::bt2390) {
    const float peak = settings.hdrToSDR.sourcePeakNits;
    if (!std::isfinite(peak) || peak < 100.0f || peak > 10000.0f) {
      return std::unexpected(Error::invalidSettings("HDR source peak must be 100...10000 nits"));
    }
    params.toneMap = 1;
    params.hdrPeak = peak;
  }
  return params;
}

// ---- The core conversion ----

ManagedVideoFrameProcessor::Result<ManagedFrames> ManagedVideoFrameProcessor::renderManaged(
    const PixelBufferRef& buffer, const core::VideoColorContract& source, const core::VideoColorContract& target,
    const color::VideoProcessingSettings& settings, bool grade, int width, int height, int horizontalFactor,
    int verticalFactor, const std::shared_ptr<gpu::GpuCommandBuffer>& commandBuffer) {
  if (source.isHDR() && !target.isHDR() && settings.hdrToSDR.kind == color::HDRToSDRPolicy::Kind::reject) {
    return std::unexpected(Error::hdrHighlightPolicyRequired());
  }
  if (isInterlaced(*buffer)) return std::unexpected(Error::unsupportedSource("interlaced colour processing"));
  if (width <= 0 || height <= 0) return std::unexpected(Error::invalidSettings("output dimensions"));
  horizontalFactor = std::max(horizontalFactor, 1);
  verticalFactor = std::max(verticalFactor, 1);

  auto unpacked = unpackPackedYUV(buffer, source.range == core::SignalRange::full);
  if (!unpacked) return std::unexpected(unpacked.error());
  if ((*unpacked)->pixelFormat() == p::kCVPixelFormatType_ARGB2101010LEPacked) {
    auto rgb = pixels_->unpackRGB10(*unpacked);
    if (!rgb) return failed("packed RGB10 decode");
    unpacked = rgb;
  }
  PixelBufferRef input = *unpacked;
  auto params = makeParams(*input, *buffer, source, target, settings, grade);
  if (!params) return std::unexpected(params.error());
  const bool rgb = params->rgb != 0;

  PixelBufferRef output = pools_->makePixelBuffer(width, height, p::kCVPixelFormatType_64RGBAHalf);
  if (!output) return failed("managed frame allocation");

  auto lut = lutTexture(grade && settings.lut ? &*settings.lut : nullptr);
  if (!lut) return std::unexpected(lut.error());

  std::shared_ptr<gpu::GpuCommandBuffer> commands = commandBuffer ? commandBuffer : queue_->makeCommandBuffer();
  if (!commands) return failed("managed command buffer");
  gpu::GpuCommandQueue* queue = &commands->queue();  // alive while its buffers run

  // The plane textures, made in the command buffer's context when it runs.
  auto textures = std::make_shared<ManagedSourceTextures>();
  auto outputTexture = std::make_shared<gpu::GpuTexture>();
  commands->addCommand([input, rgb, textures, outputTexture, width, height]() -> std::expected<void, gpu::GpuError> {
    if (auto uploaded = uploadSource(*input, rgb, *textures); !uploaded) return uploaded;
    auto made = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba16f, width, height);
    if (!made) return std::unexpected(gpu::GpuError{made.error().kind, "output texture: " + made.error().message()});
    *outputTexture = std::move(*made);
    return {};
  });

  // One manage_colour pass into `target`, reading light from `prefiltered`
  // when given.
  auto manage = [queue, textures, lut = *lut](Params passParams, std::shared_ptr<gpu::GpuTexture> into,
                                              std::shared_ptr<gpu::GpuTextureLease> prefiltered) {
    return [queue, textures, lut, passParams, into, prefiltered]() -> std::expected<void, gpu::GpuError> {
      auto programs = programsFor(*queue);
      if (!programs) return std::unexpected(programs.error());
      auto block = bindParams(passParams);
      if (!block) return std::unexpected(block.error());
      textures->luma.bindSampler(0);
      textures->chromaOrLuma().bindSampler(1);
      lut->bindSampler(3);
      if (prefiltered) {
        auto filtered = prefiltered->texture();
        if (!filtered) return std::unexpected(filtered.error());
        (*filtered)->bindSampler(4);
      } else {
        textures->luma.bindSampler(4);
      }
      into->bindImage(0, gpu::GpuImageAccess::writeOnly);
      return gpu::dispatchComputeCovering(*(*programs)->manageColour, into->width(), into->height());
    };
  };

  ManagedFrames frames;
  std::shared_ptr<gpu::GpuTexture> chromaTexture;
  PixelBufferRef chromaBuffer;
  const int lumaWidth = input->width(), lumaHeight = input->height();
  if (width < lumaWidth || height < lumaHeight) {
    auto linear = pixels_->transientTexture(gpu::GpuTextureFormat::rgba16f, lumaWidth, lumaHeight, *commands);
    if (!linear) return failed("linear frame");
    commands->addCommand([queue, textures, linear = *linear, params = *params]() -> std::expected<void, gpu::GpuError> {
      auto programs = programsFor(*queue);
      if (!programs) return std::unexpected(programs.error());
      auto into = linear->texture();
      if (!into) return std::unexpected(into.error());
      auto block = bindParams(params);
      if (!block) return std::unexpected(block.error());
      textures->luma.bindSampler(0);
      textures->chromaOrLuma().bindSampler(1);
      (*into)->bindImage(0, gpu::GpuImageAccess::writeOnly);
      return gpu::dispatchComputeCovering(*(*programs)->linearize, (*into)->width(), (*into)->height());
    });

    struct Target {
      std::shared_ptr<gpu::GpuTexture> texture;
      int width, height, factorX, factorY;
    };
    std::vector<Target> targets{{outputTexture, width, height, 1, 1}};
    if (horizontalFactor != 1 || verticalFactor != 1) {
      const int chromaWidth = width / horizontalFactor, chromaHeight = height / verticalFactor;
      if (chromaWidth < 1 || chromaHeight < 1) return failed("chroma frame");
      chromaBuffer = pools_->makePixelBuffer(chromaWidth, chromaHeight, p::kCVPixelFormatType_64RGBAHalf);
      if (!chromaBuffer) return failed("chroma frame");
      chromaTexture = std::make_shared<gpu::GpuTexture>();
      commands->addCommand([chromaTexture, chromaWidth, chromaHeight]() -> std::expected<void, gpu::GpuError> {
        auto made = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba16f, chromaWidth, chromaHeight);
        if (!made)
          return std::unexpected(gpu::GpuError{made.error().kind, "chroma texture: " + made.error().message()});
        *chromaTexture = std::move(*made);
        return {};
      });
      targets.push_back({chromaTexture, chromaWidth, chromaHeight, horizontalFactor, verticalFactor});
    }
    for (const auto& t : targets) {
      auto filtered = pixels_->transientTexture(gpu::GpuTextureFormat::rgba32f, t.width, t.height, *commands);
      if (!filtered) return failed("filtered frame");
      const auto [across, down] =
          ManagedColourReference::reductionAxes(lumaWidth, lumaHeight, width, height, t.factorX, t.factorY);
      if (!pixels_->reduce(*linear, *filtered, across, down, *commands)) return failed("reduction");
      Params prefilteredParams = *params;
      prefilteredParams.prefiltered = 1;
      commands->addCommand(manage(prefilteredParams, t.texture, *filtered));
    }
  } else {
    commands->addCommand(manage(*params, outputTexture, nullptr));
  }
  // Nothing of the frame may go before the GPU is done with it.
  commands->keepAlive(input);
  commands->keepAlive(buffer);
  commands->keepAlive(textures);
  commands->keepAlive(*lut);

  frames.frame = gpu::GpuRenderedPicture::create(output, outputTexture, commands);
  if (chromaBuffer) frames.chroma = gpu::GpuRenderedPicture::create(chromaBuffer, chromaTexture, commands);

  if (!commandBuffer) {
    commands->commit();
    commands->waitUntilCompleted();
    if (commands->status() != gpu::GpuCommandBufferStatus::completed) {
      const auto error = commands->error();
      return failed(error ? error->message() : "GPU execution");
    }
  }

  // Attachments: the caller's, then the target's colour; HDR metadata only
  // where it still describes the picture.
  auto& attachments = output->attachments();
  attachments.removeAll();
  buffer->attachments().propagateTo(attachments);
  color::VideoColorSignal::attach(target, *output);
  if (target.isHDR() && target.transfer == source.transfer && !grade && !settings.sourceOverride) {
    if (!color::MasteringDisplayInfo::fromPixelBuffer(*output)) {
      attachments.remove(p::kCVImageBufferMasteringDisplayColorVolumeKey);
    }
    if (!color::ContentLightLevelInfo::fromPixelBuffer(*output)) {
      attachments.remove(p::kCVImageBufferContentLightLevelInfoKey);
    }
  } else {
    color::removeHDRAttachments(*output);
  }
  return frames;
}

}  // namespace qel::media
