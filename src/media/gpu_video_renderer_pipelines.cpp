// The programs of GpuVideoRenderer and their compilation on its queue,
// the renderer's construction and release, and its frames in flight.
#include "media/gpu_video_renderer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/gpu_video_renderer_internal.hpp"
#include "media/gpu_video_shader_library.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/runtime/clocks.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;

namespace {

// Upper bound that tryAcquireFrameSlot enforces: with three slots taken, a fourth request is
// refused until releaseFrameSlot runs.
constexpr int kRendererFramesInFlight = 3;

// Builds every program from one library. Missing functions leave their
// programs empty; a program that does not build ends the attempt.
std::expected<bool, gpu::GpuError> rendererBuildFromLibrary(GpuVideoProgramSet& pipelines,
                                                            const GpuVideoShaderLibrary& library,
                                                            const std::vector<gpu::GlslDefine>& defines,
                                                            spdlog::logger& log) {
  // A function the library lacks counts as success and leaves the slot null, so later code must
  // test a slot before using it. A compile error travels up through the expected and stops the
  // remaining builds.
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
  // Looked up once because the seven quad slots depend on it. Without the vertex function they
  // stay null, and the final check then reports false although no error occurred.
  const bool hasVertex = library.hasFunction("previewQuadVertex");
  // Programs already built, keyed by fragment name. Two names occur twice in the table below
  // (quadSDR with quad10Bit, yuvSDR with yuv10Bit), so seven slots need five compilations and the
  // pairs share one program object. The string_view keys point at string literals, which outlive
  // the map.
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
  // The minimum for a usable set is the plain and the colour-managed quad. Other slots may be null
  // even when this is true, which is why the render path has fallbacks. False here is a result,
  // not an error, and rendererBuildPipelines treats the two differently.
  return pipelines.quadSDR != nullptr && pipelines.quadColorManaged != nullptr;
}

// Diagnostic listing for the case where expected shader files are absent. A folder that can't be
// read is skipped without a message, so this never disturbs the fallback that follows.
void rendererLogFolderContents(const std::filesystem::path& folder, std::string_view label, spdlog::logger& log) {
  std::error_code error;
  std::vector<std::string> names;
  // The error_code forms of the constructor and increment report trouble through `error` instead
  // of throwing; a range-for over the iterator would use the throwing ++.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  if (error) return;
  // Directory iteration has no defined order; sorting makes the log line comparable between runs.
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
  // Builds straight into the caller's set. If a program fails midway, the slots filled so far
  // remain, but the false result keeps `succeeded` unset and the render methods return early on
  // that.
  auto built = rendererBuildFromLibrary(pipelines, GpuVideoShaderLibrary::embedded(), defines, log);
  if (!built) {
    log.error("Pipeline creation failed: {}", built.error().message());
    return false;
  }
  return *built;
}

// Picks the source of the programs: the given folder, else a located one, else the embedded
// copies. The files are used when both the converter and the quad groups are complete; a missing
// file or a compile error leads to the embedded library. Returns whether the set is good enough to
// render with.
bool rendererBuildPipelines(GpuVideoProgramSet& pipelines, const std::optional<std::filesystem::path>& directory,
                            bool embeddedAvailable, const std::vector<gpu::GlslDefine>& defines, spdlog::logger& log) {
  std::optional<std::filesystem::path> folder = directory;
  if (!folder) {
    if (auto located = gpu::ShaderLibrary::locate()) folder = located->directory();
  }
  // With no folder this is built from an empty path; the `folder &&` tests below keep its answers
  // from being used in that case.
  const auto files = GpuVideoShaderLibrary::fromDirectory(folder.value_or(std::filesystem::path{}));
  // The three conversion files count as one group: lacking a single one rejects the folder as a
  // whole, so programs from files and embedded programs are never mixed in one set.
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
  // The EOTF file is optional. Its absence is logged and the build goes on, leaving the eotf slot
  // null if its function can't be found.
  if (!files.hasFile(GpuVideoShaderFiles::eotf)) {
    log.warn("EOTFShaders.metalsrc not found, building without HDR compute support");
  }
  // Built into a separate set so that a compile error halfway leaves `pipelines` untouched for the
  // embedded attempt. The set is moved over once the build has ended without error, even when the
  // result is false; that false is returned without trying the embedded copies.
  GpuVideoProgramSet attempt;
  auto built = rendererBuildFromLibrary(attempt, files, defines, log);
  if (!built) {
    log.warn("Failed to compile combined shaders: {}, trying default library", built.error().message());
    return rendererBuildFromDefault(pipelines, embeddedAvailable, defines, log);
  }
  pipelines = std::move(attempt);
  return *built;
}

// The renderer's own engine: its objects share the renderer's context and
// its gate runs on the renderer's clocks.
std::shared_ptr<VideoScopeEngine> makeScopeEngine(const std::shared_ptr<gpu::GpuCommandQueue>& queue,
                                                  const GpuVideoRenderer::Options& options) {
  // Falls back to the system clocks in the same way as GpuVideoRenderer::clocks(), so the engine
  // and the renderer measure time alike.
  const p::Clocks& clocks = options.clocks ? *options.clocks : p::SystemClocks::instance();
  return std::make_shared<VideoScopeEngine>(
      queue, clocks,
      VideoScopeEngine::Options{.prepareLoop = options.scopePrepareLoop, .shaderDirectory = options.shaderDirectory});
}

}  // namespace

// ---- Construction ----

std::shared_ptr<GpuVideoRenderer> GpuVideoRenderer::create(Options options) {
  // Returns null when no queue can be made. Otherwise the renderer comes back before its programs
  // exist: compilation is only queued here, and callers check pipelinesReady or block in
  // waitForPipelines.
  auto queue = options.makeQueue ? options.makeQueue(options.shareWith)
                                 : gpu::GpuCommandQueue::createWorker("qel.media.renderer", options.shareWith);
  if (!queue || !*queue) return nullptr;
  // `options` is moved from here on, which is why the filter below is read from the renderer's own
  // options_.
  auto renderer = std::make_shared<GpuVideoRenderer>(Token{}, std::move(options), std::move(*queue));
  renderer->logger_->info("Metal renderer created, compiling pipelines async");
  renderer->startPipelineCompilation(renderer->options_.downscaleFilter);
  return renderer;
}

// Members are initialised in the order the class declares them, not the order written here. The
// list depends on that order: queue_ must exist before makeScopeEngine uses it, the parameter
// `options` must be read before it is moved into options_, and arrivalQueue_ reads options_ after
// the move.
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
  // The renderer hands over its references for release on the context thread, because deleting GL
  // names needs the context current.
  queue_->releaseOnContext(textureCache_);
  if (imageRenderer_) queue_->releaseOnContext(imageRenderer_);
  // Null until a render has called ensureIntermediatesLocked, so a renderer that drew nothing, or
  // only RGB frames, has none to release.
  if (intermediates_) queue_->releaseOnContext(intermediates_);
}

// The filter is a compile-time define rather than a uniform, so choosing another one means
// compiling the programs again. Filters other than area add no define.
std::vector<gpu::GlslDefine> GpuVideoRenderer::compileOptions(DownscaleFilter filter) {
  if (filter == DownscaleFilter::area) return {{"QEL_AREA_DOWNSCALE", "1"}};
  return {};
}

void GpuVideoRenderer::startPipelineCompilation(DownscaleFilter filter) {
  auto buffer = queue_->makeCommandBuffer();
  // Captures shared pointers and copies, never `this`, so the command does not touch the renderer
  // itself while it runs.
  buffer->addCommand([pipelines = pipelines_, logger = logger_, directory = options_.shaderDirectory,
                      embedded = options_.embeddedShaders, defines = compileOptions(filter)]() {
    const bool built = rendererBuildPipelines(pipelines->programs, directory, embedded, defines, *logger);
    if (built) {
      // The programs are written before the flag is set under stateMutex. A thread that sees true
      // in pipelinesReady has taken the same mutex, so it also sees the finished programs; this
      // ordering lets the render path read them without that lock.
      std::lock_guard lock(pipelines->stateMutex);
      pipelines->succeeded = true;
    } else {
      logger->error("Pipeline compilation failed");
    }
    // Reports success even when the build failed. Failure shows in the log and in `succeeded`
    // staying false, not in the command buffer's result.
    return std::expected<void, gpu::GpuError>{};
  });
  {
    // Stored before the commit, so once the work is under way waitForPipelines can already find
    // it.
    std::lock_guard lock(pipelineStateLock_);
    compilation_ = buffer;
  }
  buffer->commit();
}

// False both while compilation runs and after it has failed; call waitForPipelines first to tell
// the two apart.
bool GpuVideoRenderer::pipelinesReady() const {
  std::lock_guard lock(pipelines_->stateMutex);
  return pipelines_->succeeded;
}

void GpuVideoRenderer::waitForPipelines() const {
  std::shared_ptr<gpu::GpuCommandBuffer> compilation;
  {
    // The pointer is copied under the lock and waited on outside it, so a long compilation does
    // not block other users of pipelineStateLock_.
    std::lock_guard lock(pipelineStateLock_);
    compilation = compilation_;
  }
  if (compilation) compilation->waitUntilCompleted();
}

// Takes no lock, so call it once compilation has ended. The result is filled by position, with
// yuvHDR before yuv10Bit; a new program has to be inserted at the matching place.
GpuVideoRenderer::PipelineSet GpuVideoRenderer::pipelineSet() const {
  const auto& s = pipelines_->programs;
  return {s.v210 != nullptr,    s.uyvy != nullptr,    s.yuvToRGB != nullptr,         s.eotf != nullptr,
          s.quadSDR != nullptr, s.quadHDR != nullptr, s.quadColorManaged != nullptr, s.quad10Bit != nullptr,
          s.yuvSDR != nullptr,  s.yuvHDR != nullptr,  s.yuv10Bit != nullptr};
}

// Affects renders that take renderLock_ afterwards. The programs stay alive and pipelineSet still
// reports them; the render methods merely pass over those marked here.
void GpuVideoRenderer::disablePipelines(const PipelineSet& disabled) {
  std::lock_guard render(renderLock_);
  disabledPipelines_ = disabled;
}

bool GpuVideoRenderer::tryAcquireFrameSlot() {
  int inFlight = framesInFlight_.load();
  // A failed exchange reloads inFlight with the current count, so the limit is tested again on
  // each round. From 2 the count goes to 3 and the call succeeds; at 3 it returns false at once
  // instead of waiting.
  while (inFlight < kRendererFramesInFlight) {
    if (framesInFlight_.compare_exchange_weak(inFlight, inFlight + 1)) return true;
  }
  return false;
}

// Call exactly once per successful tryAcquireFrameSlot. An extra call would lower the count and
// admit more than three frames.
void GpuVideoRenderer::releaseFrameSlot() { framesInFlight_.fetch_sub(1); }

}  // namespace qel::media
