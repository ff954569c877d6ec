#include "media/gpu_video_renderer.hpp"

#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "media/gpu_video_shader_library.hpp"
#include "media/host_time.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using color::TransferFunction;
using core::VTColorPrimaries;
using core::VTTransferFunction;
using GpuVideoProgramRef = std::shared_ptr<gpu::GpuProgram>;

// ---- Pipelines ----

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

namespace {

constexpr int kRendererFramesInFlight = 3;
constexpr std::uint64_t kRendererFlushInterval = 300;

std::string_view rendererTransferRaw(TransferFunction transfer) {
  switch (transfer) {
    case TransferFunction::gamma24: return "gamma-2.4";
    case TransferFunction::gamma26: return "gamma-2.6";
    case TransferFunction::pq: return "smpte-st-2084";
    case TransferFunction::hlg: return "arib-std-b67";
    case TransferFunction::srgb: break;
  }
  return "srgb";
}

std::string_view rendererPrimariesRaw(VTColorPrimaries primaries) {
  static constexpr std::array<std::string_view, 6> kNames{"bt709",  "bt2020",  "display-p3",
                                                          "dci-p3", "smpte-c", "ebu-3213"};
  return kNames[static_cast<std::size_t>(primaries)];
}

std::string_view rendererVTTransferRaw(VTTransferFunction transfer) {
  static constexpr std::array<std::string_view, 6> kNames{"bt709",     "srgb",          "gamma-2.4",
                                                          "gamma-2.6", "smpte-st-2084", "arib-std-b67"};
  return kNames[static_cast<std::size_t>(transfer)];
}

const char* rendererBool(bool value) { return value ? "true" : "false"; }

// Builds every program from one library. Missing functions leave their
// programs empty; a program that does not build ends the attempt.
std::expected<bool, gpu::GpuError> rendererBuildFromLibrary(GpuVideoProgramSet& pipelines,
                                                            const GpuVideoShaderLibrary& library,
                                                            const std::vector<gpu::GlslDefine>& defines,
                                                            spdlog::logger& log) {
  const auto kernel = [&](GpuVideoProgramRef& slot, std::string_view name) -> std::expected<void, gpu::GpuError> {
    if (!library.hasFunction(name)) return {};
    auto built = library.compileKernel(name, defines);
    if (!built) return std::unexpected(built.error());
    slot = std::make_shared<gpu::GpuProgram>(std::move(*built));
    return {};
  };
  for (auto [slot, name] :
       {std::pair{&pipelines.v210, "v210ToBiplanar422"}, std::pair{&pipelines.uyvy, "uyvyToBiplanar"},
        std::pair{&pipelines.yuvToRGB, "convertYUVToRGB"}, std::pair{&pipelines.eotf, "applyEOTF"}}) {
    if (auto done = kernel(*slot, name); !done) return std::unexpected(done.error());
  }
  const bool hasVertex = library.hasFunction("previewQuadVertex");
  std::map<std::string_view, GpuVideoProgramRef> fragments;
  const auto quad = [&](GpuVideoProgramRef& slot, std::string_view fragment) -> std::expected<void, gpu::GpuError> {
    if (!hasVertex || !library.hasFunction(fragment)) return {};
    if (auto known = fragments.find(fragment); known != fragments.end()) {
      slot = known->second;
      return {};
    }
    auto built = library.compileQuad(fragment, defines);
    if (!built) return std::unexpected(built.error());
    slot = fragments[fragment] = std::make_shared<gpu::GpuProgram>(std::move(*built));
    return {};
  };
  const std::array<std::pair<GpuVideoProgramRef*, std::string_view>, 7> quads{{
      {&pipelines.quadSDR, "previewQuadFragment"},
      {&pipelines.quadHDR, "previewQuadFragmentHDR"},
      {&pipelines.quadColorManaged, "previewQuadFragmentColorManaged"},
      {&pipelines.quad10Bit, "previewQuadFragment"},
      {&pipelines.yuvSDR, "previewQuadFragmentYUV"},
      {&pipelines.yuv10Bit, "previewQuadFragmentYUV"},
      {&pipelines.yuvHDR, "previewQuadFragmentYUVHDR"},
  }};
  for (auto [slot, fragment] : quads) {
    if (auto done = quad(*slot, fragment); !done) return std::unexpected(done.error());
  }
  log.info("Pipelines built: v210={}, uyvy={}, yuvToRGB={}, eotf={}, quadSDR={}, quadHDR={}, fusedYUV={}",
           rendererBool(pipelines.v210 != nullptr), rendererBool(pipelines.uyvy != nullptr),
           rendererBool(pipelines.yuvToRGB != nullptr), rendererBool(pipelines.eotf != nullptr),
           rendererBool(pipelines.quadSDR != nullptr), rendererBool(pipelines.quadHDR != nullptr),
           rendererBool(pipelines.yuvSDR != nullptr));
  return pipelines.quadSDR != nullptr && pipelines.quadColorManaged != nullptr;
}

void rendererLogFolderContents(const std::filesystem::path& folder, std::string_view label, spdlog::logger& log) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return;
  std::ranges::sort(names);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  log.info("{} bundle resources: {}", label, joined);
}

// The embedded copies, when the files are missing or do not compile.
bool rendererBuildFromDefault(GpuVideoProgramSet& pipelines, bool embeddedAvailable,
                              const std::vector<gpu::GlslDefine>& defines, spdlog::logger& log) {
  if (!embeddedAvailable) {
    log.error("No default Metal library available");
    return false;
  }
  auto built = rendererBuildFromLibrary(pipelines, GpuVideoShaderLibrary::embedded(), defines, log);
  if (!built) {
    log.error("Pipeline creation failed: {}", built.error().message());
    return false;
  }
  return *built;
}

bool rendererBuildPipelines(GpuVideoProgramSet& pipelines, const std::optional<std::filesystem::path>& directory,
                            bool embeddedAvailable, const std::vector<gpu::GlslDefine>& defines, spdlog::logger& log) {
  std::optional<std::filesystem::path> folder = directory;
  if (!folder) {
    if (auto located = gpu::ShaderLibrary::locate()) folder = located->directory();
  }
  const auto files = GpuVideoShaderLibrary::fromDirectory(folder.value_or(std::filesystem::path{}));
  const bool haveConverter = folder && files.hasFile(GpuVideoShaderFiles::v210) &&
                             files.hasFile(GpuVideoShaderFiles::uyvy) && files.hasFile(GpuVideoShaderFiles::yuvToRGB);
  const bool haveQuad =
      folder && files.hasFile(GpuVideoShaderFiles::quadVertex) && files.hasFile(GpuVideoShaderFiles::quadFragment);
  if (!haveConverter || !haveQuad) {
    log.warn("QELMedia shader source files not found in bundle, attempting default library");
    if (folder)
      rendererLogFolderContents(*folder, "QELMedia", log);
    else
      log.warn("QELMedia bundle has no resourcePath");
    return rendererBuildFromDefault(pipelines, embeddedAvailable, defines, log);
  }
  if (!files.hasFile(GpuVideoShaderFiles::eotf)) {
    log.warn("EOTFShaders.metalsrc not found, building without HDR compute support");
  }
  GpuVideoProgramSet attempt;
  auto built = rendererBuildFromLibrary(attempt, files, defines, log);
  if (!built) {
    log.warn("Failed to compile combined shaders: {}, trying default library", built.error().message());
    return rendererBuildFromDefault(pipelines, embeddedAvailable, defines, log);
  }
  pipelines = std::move(attempt);
  return *built;
}

// A texture a command reads or writes, found when the command runs.
using TextureSource = std::function<std::expected<gpu::GpuTexture*, gpu::GpuError>()>;

TextureSource rendererLeaseSource(std::shared_ptr<gpu::GpuTextureLease> lease) {
  return [lease = std::move(lease)] { return lease->texture(); };
}

struct QuadDraw {
  GpuVideoProgramRef program;
  std::shared_ptr<gpu::GpuTexture> target;
  TextureSource source0;
  TextureSource source1;  // fused draws: chroma
  std::optional<ConvertParamsStruct> params;
  std::uint32_t premultiplied = 0;
  std::array<float, 2> scale{1, 1};
  std::optional<GpuVideoRenderParams::Viewport> viewport;
};

std::expected<void, gpu::GpuError> rendererDrawQuad(const QuadDraw& draw) {
  auto framebuffer = gpu::GpuFramebuffer::create(*draw.target);
  if (!framebuffer) return std::unexpected(framebuffer.error());
  auto source0 = draw.source0();
  if (!source0) return std::unexpected(source0.error());
  gpu::GpuTexture* source1 = nullptr;
  if (draw.source1) {
    auto second = draw.source1();
    if (!second) return std::unexpected(second.error());
    source1 = *second;
  }
  std::optional<gpu::GpuBuffer> params;
  if (draw.params) {
    auto made = gpu::GpuBuffer::createWith(std::span{&*draw.params, 1});
    if (!made) return std::unexpected(made.error());
    params = std::move(*made);
  }
  framebuffer->bind();
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (draw.viewport) {
    glViewport(static_cast<GLint>(draw.viewport->x), static_cast<GLint>(draw.viewport->y),
               static_cast<GLsizei>(draw.viewport->width), static_cast<GLsizei>(draw.viewport->height));
  }
  draw.program->use();
  draw.program->setUniform("quadScale", draw.scale);
  draw.program->setUniform("premultipliedAlpha", draw.premultiplied);
  (*source0)->bindSampler(0);
  if (source1) source1->bindSampler(1);
  if (params) params->bindUniform(0);
  GLuint vertexArray = 0;
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vertexArray);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
    return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, "quad draw"});
  }
  return {};
}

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

// The renderer's own engine: its objects share the renderer's context and
// its gate runs on the renderer's clocks.
std::shared_ptr<VideoScopeEngine> makeScopeEngine(const std::shared_ptr<gpu::GpuCommandQueue>& queue,
                                                  const GpuVideoRenderer::Options& options) {
  const p::Clocks& clocks = options.clocks ? *options.clocks : p::SystemClocks::instance();
  return std::make_shared<VideoScopeEngine>(
      queue, clocks,
      VideoScopeEngine::Options{.prepareLoop = options.scopePrepareLoop, .shaderDirectory = options.shaderDirectory});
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

// ---- Intermediates ----

struct GpuVideoRenderer::Intermediates {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool is444 = false;
  bool tenBit = false;
  // Made on the queue's thread by the first command that needs them.
  std::optional<gpu::GpuTexture> y, cbcr, rgb;

  std::expected<void, gpu::GpuError> make() {
    if (y) return {};
    const std::uint32_t chromaWidth = is444 ? width : (width + 1) / 2;
    auto madeY =
        gpu::GpuTexture::create(tenBit ? gpu::GpuTextureFormat::r16 : gpu::GpuTextureFormat::r8, width, height);
    auto madeC =
        gpu::GpuTexture::create(tenBit ? gpu::GpuTextureFormat::rg16 : gpu::GpuTextureFormat::rg8, chromaWidth, height);
    // One half-float RGB intermediate for every output: GL images need their
    // format fixed in the kernel, and half floats hold SDR codes and HDR
    // light alike.
    auto madeRGB = gpu::GpuTexture::create(gpu::GpuTextureFormat::rgba16f, width, height);
    if (!madeY) return std::unexpected(madeY.error());
    if (!madeC) return std::unexpected(madeC.error());
    if (!madeRGB) return std::unexpected(madeRGB.error());
    y = std::move(*madeY);
    cbcr = std::move(*madeC);
    rgb = std::move(*madeRGB);
    return {};
  }
};

// ---- Construction ----

std::shared_ptr<GpuVideoRenderer> GpuVideoRenderer::create(Options options) {
  auto queue = options.makeQueue ? options.makeQueue(options.shareWith)
                                 : gpu::GpuCommandQueue::createWorker("qel.media.renderer", options.shareWith);
  if (!queue || !*queue) return nullptr;
  auto renderer = std::make_shared<GpuVideoRenderer>(Token{}, std::move(options), std::move(*queue));
  renderer->logger_->info("Metal renderer created, compiling pipelines async");
  renderer->startPipelineCompilation(renderer->options_.downscaleFilter);
  return renderer;
}

GpuVideoRenderer::GpuVideoRenderer(Token, Options options, std::shared_ptr<gpu::GpuCommandQueue> queue)
    : logger_(p::logger("qel.media.metal-renderer")),
      queue_(std::move(queue)),
      pipelines_(std::make_shared<GpuVideoPipelines>()),
      textureCache_(gpu::GpuTransientTextures::create()),
      hdrDisplayManager_(std::make_unique<color::HDRDisplayManager>(options.mainScreen)),
      scopeEngine_(options.scopeEngine ? options.scopeEngine : makeScopeEngine(queue_, options)),
      scopeDeliveryQueue_(std::make_shared<p::SerialQueue>("qel.media.scopes")),
      options_(std::move(options)),
      arrivalQueue_(options_.arrivalQueue ? options_.arrivalQueue
                                          : std::make_shared<p::SerialQueue>("qel.media.arrival-present")),
      reviewEncodeQueue_(std::make_shared<p::SerialQueue>("qel.media.review-still")) {
  scopeSettings_.guides = {color::VideoScopeGamut::rec709, color::VideoScopeGamut::rec2020};
}

GpuVideoRenderer::~GpuVideoRenderer() {
  // A request still waiting resumes once, as unavailable (its executor gets
  // the resumption; the cancellation slot belongs to that thread and is
  // left alone: its handler holds the renderer weakly).
  if (reviewCapture_ && reviewCapture_->resume) {
    reviewCapture_->resume(std::unexpected(make_error_code(ReviewCaptureError::unavailable)));
  }
  // The driver must not see the context go while it is still linking the
  // programs (a renderer released at once would otherwise free memory the
  // link is using); on the context's own thread the compilation has ended.
  if (!queue_->isContextThread()) waitForPipelines();
  // Programs and textures are GL names of the queue's context.
  queue_->releaseOnContext(pipelines_);
  queue_->releaseOnContext(textureCache_);
  if (imageRenderer_) queue_->releaseOnContext(imageRenderer_);
  if (intermediates_) queue_->releaseOnContext(intermediates_);
}

std::vector<gpu::GlslDefine> GpuVideoRenderer::compileOptions(DownscaleFilter filter) {
  if (filter == DownscaleFilter::area) return {{"QEL_AREA_DOWNSCALE", "1"}};
  return {};
}

void GpuVideoRenderer::startPipelineCompilation(DownscaleFilter filter) {
  auto buffer = queue_->makeCommandBuffer();
  buffer->addCommand([pipelines = pipelines_, logger = logger_, directory = options_.shaderDirectory,
                      embedded = options_.embeddedShaders, defines = compileOptions(filter)]() {
    const bool built = rendererBuildPipelines(pipelines->programs, directory, embedded, defines, *logger);
    if (built) {
      std::lock_guard lock(pipelines->stateMutex);
      pipelines->succeeded = true;
    } else {
      logger->error("Pipeline compilation failed");
    }
    return std::expected<void, gpu::GpuError>{};
  });
  {
    std::lock_guard lock(pipelineStateLock_);
    compilation_ = buffer;
  }
  buffer->commit();
}

bool GpuVideoRenderer::pipelinesReady() const {
  std::lock_guard lock(pipelines_->stateMutex);
  return pipelines_->succeeded;
}

void GpuVideoRenderer::waitForPipelines() const {
  std::shared_ptr<gpu::GpuCommandBuffer> compilation;
  {
    std::lock_guard lock(pipelineStateLock_);
    compilation = compilation_;
  }
  if (compilation) compilation->waitUntilCompleted();
}

GpuVideoRenderer::PipelineSet GpuVideoRenderer::pipelineSet() const {
  const auto& s = pipelines_->programs;
  return {s.v210 != nullptr,    s.uyvy != nullptr,    s.yuvToRGB != nullptr,         s.eotf != nullptr,
          s.quadSDR != nullptr, s.quadHDR != nullptr, s.quadColorManaged != nullptr, s.quad10Bit != nullptr,
          s.yuvSDR != nullptr,  s.yuvHDR != nullptr,  s.yuv10Bit != nullptr};
}

void GpuVideoRenderer::disablePipelines(const PipelineSet& disabled) {
  std::lock_guard render(renderLock_);
  disabledPipelines_ = disabled;
}

bool GpuVideoRenderer::tryAcquireFrameSlot() {
  int inFlight = framesInFlight_.load();
  while (inFlight < kRendererFramesInFlight) {
    if (framesInFlight_.compare_exchange_weak(inFlight, inFlight + 1)) return true;
  }
  return false;
}

void GpuVideoRenderer::releaseFrameSlot() { framesInFlight_.fetch_sub(1); }

// ---- Settings ----

void GpuVideoRenderer::setLUT(std::shared_ptr<const NativePlaybackLUT> lut) {
  std::lock_guard render(renderLock_);
  {
    std::lock_guard buffer(bufferLock_);
    lut_ = std::move(lut);
    lutFilter_ = nullptr;
  }
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

void GpuVideoRenderer::setLUTFilter(ImageFilterFunction filter) {
  std::lock_guard render(renderLock_);
  {
    std::lock_guard buffer(bufferLock_);
    lutFilter_ = std::move(filter);
    lut_.reset();
  }
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

GpuVideoRenderer::ImageFilterFunction GpuVideoRenderer::lutFilter() const {
  std::lock_guard buffer(bufferLock_);
  return lutFilter_;
}

std::shared_ptr<const NativePlaybackLUT> GpuVideoRenderer::lut() const {
  std::lock_guard buffer(bufferLock_);
  return lut_;
}

void GpuVideoRenderer::setSignalRangeOverride(std::optional<core::SignalRange> range) {
  std::lock_guard render(renderLock_);
  if (range == signalRangeOverride_) return;
  signalRangeOverride_ = range;
  {
    std::lock_guard buffer(bufferLock_);
    ++bufferGeneration_;
  }
  scopeEngine_->resetLightMaximums();
  record_.lastRenderedView = 0;
}

std::optional<core::SignalRange> GpuVideoRenderer::signalRangeOverride() const {
  std::lock_guard render(renderLock_);
  return signalRangeOverride_;
}

void GpuVideoRenderer::setViewerColorProfile(ViewerColorProfile profile) {
  std::lock_guard render(renderLock_);
  if (profile == viewerColorProfile_) return;
  viewerColorProfile_ = profile;
  record_.renderedColorContract.reset();
  record_.lastRenderedView = 0;
}

ViewerColorProfile GpuVideoRenderer::viewerColorProfile() const {
  std::lock_guard render(renderLock_);
  return viewerColorProfile_;
}

void GpuVideoRenderer::setFollowsInputColorContract(bool follows) {
  std::lock_guard render(renderLock_);
  if (follows == followsInputColorContract_) return;
  followsInputColorContract_ = follows;
  record_.renderedColorContract.reset();
  record_.renderedColorLayer = 0;
}

bool GpuVideoRenderer::followsInputColorContract() const {
  std::lock_guard render(renderLock_);
  return followsInputColorContract_;
}

void GpuVideoRenderer::configureHDR(TransferFunction transfer, p::PresentationLayer& layer,
                                    const color::HDRMetadata& hdrMetadata) {
  std::lock_guard render(renderLock_);
  configureHDRLocked(transfer, layer, hdrMetadata);
}

void GpuVideoRenderer::configureHDRLocked(TransferFunction transfer, p::PresentationLayer& layer,
                                          const color::HDRMetadata& hdrMetadata) {
  auto& r = record_;
  const RenderRecord::HDRRequest request{transfer, hdrMetadata, layer.identity(), hdrDisplayManager_->edrHeadroom()};
  if (r.configuredHDRRequest == request) return;
  r.configuredHDRRequest = request;
  r.renderedColorContract.reset();
  const bool wasHDROutput = r.isHDROutput;
  const bool hadPresentationTransfer = r.presentationTransferID.has_value();
  r.presentationTransferID.reset();
  r.configuredHDRMetadata = hdrMetadata;
  const bool hdrTransfer = transfer == TransferFunction::pq || transfer == TransferFunction::hlg;
  r.configuredHDRTransfer = transfer == TransferFunction::pq    ? std::optional{VTTransferFunction::pq}
                            : transfer == TransferFunction::hlg ? std::optional{VTTransferFunction::hlg}
                                                                : std::nullopt;
  r.isHDROutput = hdrTransfer && hdrDisplayManager_->isEDRActive();
  r.currentTransfer = r.isHDROutput || !hdrTransfer ? transfer : TransferFunction::srgb;
  hdrDisplayManager_->configure(layer, r.currentTransfer, hdrMetadata, std::nullopt);
  if (r.isHDROutput != wasHDROutput || hadPresentationTransfer) {
    r.intermediateWidth = 0;
    r.intermediateHeight = 0;
    r.logTransferOnce = true;
    logger_->info("HDR output: {}, transfer: {}, headroom: {}", rendererBool(r.isHDROutput),
                  rendererTransferRaw(transfer), hdrDisplayManager_->edrHeadroom());
  }
}

bool GpuVideoRenderer::configureHDR(std::optional<std::string_view> transferName, p::PresentationLayer& layer) {
  const auto transfer = GpuVideoRenderParams::transferFunctionNamed(transferName);
  configureHDR(transfer, layer, color::HDRMetadata{});
  return transfer == TransferFunction::pq || transfer == TransferFunction::hlg;
}

bool GpuVideoRenderer::managesDrawablePixelFormat() const {
  std::lock_guard render(renderLock_);
  return followsInputColorContract_ || record_.presentationTransferID.has_value();
}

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

// ---- Presentation configuration ----

core::VideoColorContract GpuVideoRenderer::frameContract(const p::PixelBuffer& buffer) const {
  std::optional<VTTransferFunction> hint;
  {
    std::lock_guard render(renderLock_);
    if (!followsInputColorContract_) hint = record_.configuredHDRTransfer;
  }
  return color::VideoColorSignal::effectiveContract(buffer, hint, color::VideoColorDetection::fromPixelBuffer(buffer));
}

bool GpuVideoRenderer::usesHDROutput(const core::VideoColorContract& contract, bool force) const {
  std::optional<VTTransferFunction> transfer;
  {
    std::lock_guard render(renderLock_);
    transfer = followsInputColorContract_ ? std::optional{contract.transfer} : record_.configuredHDRTransfer;
  }
  if (transfer != VTTransferFunction::pq && transfer != VTTransferFunction::hlg) return false;
  return force || hdrDisplayManager_->isEDRActive();
}

std::optional<std::vector<std::uint8_t>> GpuVideoRenderer::masteringData(
    const p::PixelBuffer& buffer, const core::VideoColorContract& contract) const {
  if (contract.transfer != VTTransferFunction::pq) return std::nullopt;
  return buffer.attachments().bytes(p::kCVImageBufferMasteringDisplayColorVolumeKey);
}

bool GpuVideoRenderer::needsPresentationConfiguration(const core::VideoColorContract& contract, bool hdr,
                                                      const std::optional<std::vector<std::uint8_t>>& mastering,
                                                      const std::optional<p::ColorSpace>& nativeColorSpace,
                                                      VideoViewPort& viewPort) const {
  std::lock_guard render(renderLock_);
  const auto& r = record_;
  const bool same =
      r.renderedColorContract == contract && r.renderedColorLayer == viewPort.layer().identity() &&
      viewPort.layer().colorSpace() == r.renderedColorSpace && nativeColorSpace == r.renderedNativeColorSpace &&
      !r.renderedInReferenceMode && r.isHDROutput == hdr && mastering == r.renderedMasteringData &&
      (!r.presentationTransferID || viewPort.colorPixelFormat() == p::PresentationPixelFormat::rgba16Float);
  return !same;
}

bool GpuVideoRenderer::configurePresentation(const core::VideoColorContract& contract, bool hdr,
                                             const p::PixelBuffer& buffer, VideoViewPort& viewPort,
                                             const std::optional<p::ColorSpace>& nativeColorSpace,
                                             bool /*referenceMode*/, bool gradingPlayback,
                                             const std::optional<std::vector<std::uint8_t>>& mastering) {
  std::lock_guard render(renderLock_);
  auto& r = record_;
  const bool shaderConversion = gradingPlayback || followsInputColorContract_;
  const auto plan = presentationColorPlan(contract, hdr, shaderConversion, viewerColorProfile_, nativeColorSpace);
  if (!plan.layerColorSpace) {
    logger_->error("Unsupported display colour space for {}/{}", rendererPrimariesRaw(contract.primaries),
                   rendererVTTransferRaw(contract.transfer));
    return false;
  }
  const auto pixelFormat = !hdr && !shaderConversion && !plan.transferID ? viewPort.colorPixelFormat()
                                                                         : p::PresentationPixelFormat::rgba16Float;
  r.currentTransfer = !hdr                                          ? TransferFunction::srgb
                      : contract.transfer == VTTransferFunction::pq ? TransferFunction::pq
                                                                    : TransferFunction::hlg;
  r.isHDROutput = hdr;
  r.presentationTransferID = plan.transferID;
  r.displayGamut = plan.displayGamut;
  r.sourceLuma = color::VideoGamutTransform::luminanceCoefficients(contract.primaries);

  const auto masteringInfo = mastering ? color::MasteringDisplayInfo::fromPixelBuffer(buffer) : std::nullopt;
  std::optional<std::uint32_t> peakCode;
  if (masteringInfo) {
    peakCode = masteringInfo->maxLuminance;
  } else if (contract.transfer == VTTransferFunction::pq) {
    peakCode = streamPeakCode(r.configuredHDRMetadata);
  }
  r.toneMapSourcePeakNits = toneMapPeakNits(peakCode);

  hdrDisplayManager_->configure(viewPort.layer(), r.currentTransfer, r.configuredHDRMetadata, masteringInfo);
  viewPort.setColorPixelFormat(pixelFormat);
  viewPort.layer().setPixelFormat(pixelFormat);
  viewPort.layer().setColorSpace(plan.layerColorSpace);
  viewPort.setColorSpace(plan.layerColorSpace);

  r.renderedColorLayer = viewPort.layer().identity();
  r.renderedColorContract = contract;
  r.renderedColorSpace = plan.layerColorSpace;
  r.renderedSourceColorSpace = plan.sourceColorSpace;
  r.renderedMasteringData = mastering;
  r.renderedNativeColorSpace = nativeColorSpace;
  r.renderedInReferenceMode = false;
  r.intermediateWidth = 0;
  r.intermediateHeight = 0;
  r.lastRenderedView = 0;
  return true;
}

bool GpuVideoRenderer::arrivalConfigurationMatches(const p::PixelBuffer& buffer, p::PresentationLayer& layer) const {
  const auto contract = frameContract(buffer);
  bool referenceMode = false;
  {
    std::lock_guard render(renderLock_);
    const auto& r = record_;
    if (r.renderedColorLayer != layer.identity() || r.renderedColorContract != contract) return false;
    if (layer.colorSpace() != r.renderedColorSpace) return false;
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
  std::lock_guard render(renderLock_);
  const auto& r = record_;
  return {r.currentTransfer, r.isHDROutput, r.presentationTransferID,
          r.displayGamut,    r.sourceLuma,  r.toneMapSourcePeakNits};
}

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

GpuVideoRenderer::RenderRecord GpuVideoRenderer::renderRecord() const {
  std::lock_guard render(renderLock_);
  return record_;
}

void GpuVideoRenderer::setLastRenderedView(const VideoViewPort* view) {
  std::lock_guard render(renderLock_);
  record_.lastRenderedView = view != nullptr ? view->identity() : 0;
}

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
    flush = record_.submittedFrameCount % kRendererFlushInterval == 0;
    if (flush) ++planeTextureFlushes_;
  }
  if (flush) queue_->sync([this] { textureCache_->drain(); });
}

// ---- Render path ----

ConvertParamsStruct GpuVideoRenderer::makeConvertParams(const p::PixelBuffer& buffer, std::uint32_t width,
                                                        std::uint32_t height, bool isFullRange) {
  auto& r = record_;
  ConvertParamsStruct params;
  params.transferFunction = r.presentationTransferID                     ? *r.presentationTransferID
                            : r.currentTransfer == TransferFunction::pq  ? 0u
                            : r.currentTransfer == TransferFunction::hlg ? 1u
                                                                         : 2u;
  params.matrix = GpuVideoRenderParams::matrixCode(buffer);
  params.range = isFullRange ? 1 : 0;
  params.width = width;
  params.height = height;
  params.isHDROutput = r.isHDROutput ? 1 : 0;
  params.sourceBitDepth = r.is10BitContent ? 10 : 8;
  params.sourcePeakNits = r.toneMapSourcePeakNits;
  params.gamut = gpu::makeGlslMat3(r.displayGamut);
  params.sourceLuma = {r.sourceLuma[0], r.sourceLuma[1], r.sourceLuma[2], 0};
  params.chromaOffset = GpuVideoRenderParams::chromaOffset(
      buffer.pixelFormat(), buffer.attachments().text(p::kCVImageBufferChromaLocationTopFieldKey));

  if (r.logTransferOnce) {
    r.logTransferOnce = false;
    const float headroom = r.isHDROutput ? hdrDisplayManager_->edrHeadroom() : 1.0f;
    const auto matrixText = buffer.attachments().text(p::kCVImageBufferYCbCrMatrixKey);
    const auto matrix = matrixText ? color::matrixCoefficientsFromCV(*matrixText) : std::nullopt;
    const char* matrixName = !matrix                                          ? "bt709"
                             : *matrix == color::MatrixCoefficients::bt2020nc ? "bt2020-ncl"
                             : *matrix == color::MatrixCoefficients::bt2020c  ? "bt2020-cl"
                             : *matrix == color::MatrixCoefficients::bt601    ? "bt601"
                                                                              : "bt709";
    logger_->info("First frame EOTF: detected={}, effective={}, isHDR={}, matrix={}, headroom={}",
                  rendererTransferRaw(color::transferFunction(buffer)), rendererTransferRaw(r.currentTransfer),
                  rendererBool(r.isHDROutput), matrixName, headroom);
    if (r.is10BitContent && buffer.planeCount() > 0 && width >= 8) {
      const int row = static_cast<int>(height / 2);
      const auto bytes = buffer.row(0, row);
      std::string samples;
      for (std::uint32_t x = width / 4; x < 3 * width / 4 && 2 * x + 1 < bytes.size(); x += width / 8) {
        char text[16];
        std::snprintf(text, sizeof text, "%.4f", (bytes[2 * x] | (bytes[2 * x + 1] << 8)) / 65535.0);
        samples += (samples.empty() ? "" : ", ") + std::string{text};
      }
      logger_->info("Y-plane mid-row samples (r16Unorm): [{}]", samples);
    }
  }
  return params;
}

std::shared_ptr<GpuVideoRenderer::Intermediates> GpuVideoRenderer::ensureIntermediatesLocked(std::uint32_t width,
                                                                                             std::uint32_t height,
                                                                                             bool is444) {
  auto& r = record_;
  if (intermediates_ && r.intermediateWidth == width && r.intermediateHeight == height && intermediateIs444_ == is444 &&
      intermediates_->tenBit == r.is10BitContent) {
    return intermediates_;
  }
  if (intermediates_) queue_->releaseOnContext(std::exchange(intermediates_, nullptr));
  auto made = std::make_shared<Intermediates>();
  made->width = width;
  made->height = height;
  made->is444 = is444;
  made->tenBit = r.is10BitContent;
  r.intermediateWidth = width;
  r.intermediateHeight = height;
  intermediateIs444_ = is444;
  intermediates_ = made;
  return made;
}

std::optional<ShaderPath> GpuVideoRenderer::renderGpuPath(const std::shared_ptr<p::PixelBuffer>& buffer,
                                                          const VideoDrawable& target, double viewportInset,
                                                          gpu::GpuCommandBuffer& commandBuffer,
                                                          FrameResources& resources,
                                                          const std::optional<ScopeRequest>& scopes) {
  if (!buffer || !pipelinesReady()) return std::nullopt;
  auto targetTexture = target.texture();
  if (!targetTexture) return std::nullopt;
  std::unique_lock render(renderLock_);
  auto& r = record_;
  // The programs this render may use (all of them, unless a test has
  // switched some off to reach a fallback).
  GpuVideoProgramSet s = pipelines_->programs;
  const auto& off = disabledPipelines_;
  for (auto [slot, disabled] :
       {std::pair{&s.v210, off.v210}, std::pair{&s.uyvy, off.uyvy}, std::pair{&s.yuvToRGB, off.yuvToRGB},
        std::pair{&s.eotf, off.eotf}, std::pair{&s.quadSDR, off.quadSDR}, std::pair{&s.quadHDR, off.quadHDR},
        std::pair{&s.quadColorManaged, off.quadColorManaged}, std::pair{&s.quad10Bit, off.quad10Bit},
        std::pair{&s.yuvSDR, off.yuvSDR}, std::pair{&s.yuvHDR, off.yuvHDR}, std::pair{&s.yuv10Bit, off.yuv10Bit}}) {
    if (disabled) slot->reset();
  }
  const p::FourCharCode f = buffer->pixelFormat();
  const auto width = static_cast<std::uint32_t>(buffer->width());
  const auto height = static_cast<std::uint32_t>(buffer->height());
  const bool isFullRange = color::isFullRangeSignal(f, signalRangeOverride_);
  const bool tenBit = GpuVideoRenderParams::yCbCrBitDepth(f) == 10;
  if (tenBit != r.is10BitContent) {
    r.is10BitContent = tenBit;
    r.intermediateWidth = 0;
    r.intermediateHeight = 0;
  }
  const auto targetFormat = target.pixelFormat();
  const auto viewport =
      GpuVideoRenderParams::insetViewport(targetFormat, targetTexture->width(), targetTexture->height(), viewportInset);
  commandBuffer.keepAlive(buffer);

  const auto fitTo = [&](double w, double h) {
    return GpuVideoRenderParams::fitScale(targetTexture->width(), targetTexture->height(), w, h);
  };
  // The RGB quad of a source texture; parameters only for a colour-managed
  // RGB source.
  const auto drawRGB = [&](TextureSource source, double w, double h, std::optional<ConvertParamsStruct> params,
                           std::uint32_t premultiplied) {
    GpuVideoProgramRef program;
    if (targetFormat == p::PresentationPixelFormat::bgr10a2Unorm) {
      program = s.quad10Bit ? s.quad10Bit : s.quadSDR;
    } else if (targetFormat == p::PresentationPixelFormat::rgba16Float) {
      program = params && s.quadColorManaged ? s.quadColorManaged : (s.quadHDR ? s.quadHDR : s.quadSDR);
    } else {
      program = s.quadSDR;
    }
    QuadDraw draw{program, targetTexture, std::move(source), {}, params, premultiplied, fitTo(w, h), viewport};
    commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
  };
  const auto drawFused = [&](TextureSource luma, TextureSource chroma) {
    const auto params = makeConvertParams(*buffer, width, height, isFullRange);
    GpuVideoProgramRef program = targetFormat == p::PresentationPixelFormat::bgr10a2Unorm  ? s.yuv10Bit
                                 : targetFormat == p::PresentationPixelFormat::rgba16Float ? s.yuvHDR
                                                                                           : s.yuvSDR;
    if (!program) program = s.yuvSDR ? s.yuvSDR : s.quadSDR;
    QuadDraw draw{program, targetTexture,        std::move(luma), std::move(chroma), params,
                  0,       fitTo(width, height), viewport};
    commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
    return ShaderPath::fused(params.transferFunction);
  };
  const auto convertToRGB = [&](TextureSource luma, TextureSource chroma, std::shared_ptr<Intermediates> into) {
    const auto params = makeConvertParams(*buffer, width, height, isFullRange);
    commandBuffer.addCommand(
        [program = s.yuvToRGB, luma, chroma, into, params]() -> std::expected<void, gpu::GpuError> {
          if (auto made = into->make(); !made) return made;
          auto y = luma();
          if (!y) return std::unexpected(y.error());
          auto c = chroma();
          if (!c) return std::unexpected(c.error());
          auto block = gpu::GpuBuffer::createWith(std::span{&params, 1});
          if (!block) return std::unexpected(block.error());
          program->use();
          block->bindUniform(0);
          (*y)->bindSampler(0);
          (*c)->bindSampler(1);
          into->rgb->bindImage(2, gpu::GpuImageAccess::writeOnly);
          return gpu::dispatchComputeCovering(*program, params.width, params.height);
        });
    drawRGB([into]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return &*into->rgb; }, width, height,
            std::nullopt, 0);
    return ShaderPath::converted();
  };
  const auto intermediateTargets = [](std::shared_ptr<Intermediates> in) -> UnpackTargets {
    return [in]() -> std::expected<std::pair<gpu::GpuTexture*, gpu::GpuTexture*>, gpu::GpuError> {
      if (auto made = in->make(); !made) return std::unexpected(made.error());
      return std::pair{&*in->y, &*in->cbcr};
    };
  };
  const auto intermediateSource = [](std::shared_ptr<Intermediates> in, bool luma) -> TextureSource {
    return [in, luma]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> {
      if (auto made = in->make(); !made) return std::unexpected(made.error());
      return luma ? &*in->y : &*in->cbcr;
    };
  };

  std::optional<ShaderPath> path;
  ScopeTextureSource scopeLuma, scopeChroma;
  using p::fourCC;
  if (f == p::kCVPixelFormatType_32ARGB || f == fourCC("BGRA") || f == fourCC("RGBA") || f == fourCC("RGhA")) {
    const auto format = f == fourCC("RGhA") ? gpu::GpuTextureFormat::rgba16f : gpu::GpuTextureFormat::rgba8;
    auto lease = textureCache_->lease(format, width, height, commandBuffer);
    if (!lease) return std::nullopt;
    resources.textures.push_back(*lease);
    commandBuffer.addCommand([lease = *lease, buffer, f]() -> std::expected<void, gpu::GpuError> {
      auto texture = lease->texture();
      if (!texture) return std::unexpected(texture.error());
      // Reused textures keep their last swizzle, so every upload sets it:
      // shaders see R, G, B, A whatever the byte order.
      const GLint bgra[4] = {GL_BLUE, GL_GREEN, GL_RED, GL_ALPHA};
      const GLint argb[4] = {GL_GREEN, GL_BLUE, GL_ALPHA, GL_RED};
      const GLint rgba[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
      glBindTexture(GL_TEXTURE_2D, (*texture)->name());
      glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA,
                       f == p::fourCC("BGRA")              ? bgra
                       : f == p::kCVPixelFormatType_32ARGB ? argb
                                                           : rgba);
      glBindTexture(GL_TEXTURE_2D, 0);
      return (*texture)->upload(buffer->planeBytes(0), buffer->bytesPerRow(0));
    });
    std::optional<ConvertParamsStruct> params;
    std::uint32_t premultiplied = 0;
    if (r.presentationTransferID) {
      params = makeConvertParams(*buffer, width, height, true);
      premultiplied = GpuVideoRenderParams::isPremultipliedAlpha(*buffer) ? 1 : 0;
    }
    drawRGB(rendererLeaseSource(*lease), width, height, params, premultiplied);
    path = ShaderPath::rgbSource();
  } else if (f == fourCC("2vuy") || f == fourCC("yuvf")) {
    if (!s.uyvy || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    auto in = ensureIntermediatesLocked(width, height, false);
    const std::uint32_t pairs = width == 1 ? 1 : width / 2;
    auto packed = textureCache_->lease(gpu::GpuTextureFormat::rgba8, pairs, height, commandBuffer);
    if (!packed) return std::nullopt;
    resources.textures.push_back(*packed);
    recordUyvyUnpack(commandBuffer, s.uyvy, *packed, buffer, f == fourCC("yuvf"), intermediateTargets(in));
    path = s.yuvSDR ? drawFused(intermediateSource(in, true), intermediateSource(in, false))
                    : convertToRGB(intermediateSource(in, true), intermediateSource(in, false), in);
    scopeLuma = intermediateSource(in, true);
    scopeChroma = intermediateSource(in, false);
  } else if (f == fourCC("v210")) {
    if (!s.v210 || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    auto in = ensureIntermediatesLocked(width, height, false);
    recordV210Unpack(commandBuffer, s.v210, buffer, intermediateTargets(in));
    path = s.yuvSDR ? drawFused(intermediateSource(in, true), intermediateSource(in, false))
                    : convertToRGB(intermediateSource(in, true), intermediateSource(in, false), in);
    scopeLuma = intermediateSource(in, true);
    scopeChroma = intermediateSource(in, false);
  } else if (GpuVideoRenderParams::isBiPlanarYCbCr(f)) {
    const auto lumaFormat = gpu::planeTextureFormat(f, 0);
    const auto chromaFormat = gpu::planeTextureFormat(f, 1);
    auto luma = lumaFormat ? textureCache_->lease(*lumaFormat, static_cast<std::uint32_t>(buffer->planeWidth(0)),
                                                  static_cast<std::uint32_t>(buffer->planeHeight(0)), commandBuffer)
                           : std::nullopt;
    auto chroma = chromaFormat ? textureCache_->lease(*chromaFormat, static_cast<std::uint32_t>(buffer->planeWidth(1)),
                                                      static_cast<std::uint32_t>(buffer->planeHeight(1)), commandBuffer)
                               : std::nullopt;
    if (!luma || !chroma || (!s.yuvSDR && !s.yuvToRGB)) return std::nullopt;
    resources.textures.push_back(*luma);
    resources.textures.push_back(*chroma);
    commandBuffer.addCommand([luma = *luma, chroma = *chroma, buffer]() -> std::expected<void, gpu::GpuError> {
      for (std::size_t plane = 0; plane < 2; ++plane) {
        auto texture = (plane == 0 ? luma : chroma)->texture();
        if (!texture) return std::unexpected(texture.error());
        if (auto up = (*texture)->upload(buffer->planeBytes(plane), buffer->bytesPerRow(plane)); !up) return up;
      }
      return {};
    });
    scopeLuma = rendererLeaseSource(*luma);
    scopeChroma = rendererLeaseSource(*chroma);
    if (s.yuvSDR) {
      path = drawFused(rendererLeaseSource(*luma), rendererLeaseSource(*chroma));
    } else {
      const bool is444 = f == fourCC("x444") || f == fourCC("xf44") || f == fourCC("444f") || f == fourCC("444v");
      path = convertToRGB(rendererLeaseSource(*luma), rendererLeaseSource(*chroma),
                          ensureIntermediatesLocked(width, height, is444));
    }
  } else {
    logger_->warn("Unsupported pixel format: {} ({}) planes={}", f, p::fourCCText(f), buffer->planeCount());
    return std::nullopt;
  }
  render.unlock();
  if (scopes && scopes->delivery) scopeStep(buffer, *scopes, scopeLuma, scopeChroma, commandBuffer);
  return path;
}

std::optional<ShaderPath> GpuVideoRenderer::renderTexturePath(std::shared_ptr<gpu::GpuTexture> source,
                                                              const p::PixelBuffer& geometry,
                                                              const VideoDrawable& target, double viewportInset,
                                                              gpu::GpuCommandBuffer& commandBuffer) {
  if (!source || !pipelinesReady()) return std::nullopt;
  auto targetTexture = target.texture();
  if (!targetTexture) return std::nullopt;
  std::lock_guard render(renderLock_);
  const auto& s = pipelines_->programs;
  const auto& off = disabledPipelines_;
  const auto width = static_cast<std::uint32_t>(geometry.width());
  const auto height = static_cast<std::uint32_t>(geometry.height());
  const auto targetFormat = target.pixelFormat();
  std::optional<ConvertParamsStruct> params;
  if (record_.presentationTransferID) params = makeConvertParams(geometry, width, height, true);
  GpuVideoProgramRef sdr = off.quadSDR ? nullptr : s.quadSDR;
  GpuVideoProgramRef program = sdr;
  if (targetFormat == p::PresentationPixelFormat::bgr10a2Unorm && s.quad10Bit && !off.quad10Bit) {
    program = s.quad10Bit;
  } else if (targetFormat == p::PresentationPixelFormat::rgba16Float) {
    if (params && s.quadColorManaged && !off.quadColorManaged)
      program = s.quadColorManaged;
    else if (s.quadHDR && !off.quadHDR)
      program = s.quadHDR;
  }
  if (!program) return std::nullopt;
  const auto viewport =
      GpuVideoRenderParams::insetViewport(targetFormat, targetTexture->width(), targetTexture->height(), viewportInset);
  QuadDraw draw{program,
                targetTexture,
                [source]() -> std::expected<gpu::GpuTexture*, gpu::GpuError> { return source.get(); },
                {},
                params,
                0,
                GpuVideoRenderParams::fitScale(targetTexture->width(), targetTexture->height(), width, height),
                viewport};
  commandBuffer.addCommand([draw = std::move(draw)] { return rendererDrawQuad(draw); });
  return ShaderPath::rgbSource();
}

}  // namespace qel::media
