// Preparation of the scope engine: the kernels compiled from their source
// file and the buffer slots allocated, on a background loop with a context
// of its own in the renderer's share group.
#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "media/scopes/scope_kernel_source.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "platform/data/utf8_validation.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/shader_library.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::media {

namespace gpu = platform::gpu;
namespace fs = std::filesystem;

namespace {

// Tried before the root name, so the copy in the subfolder wins when both exist.
constexpr std::string_view kScopeSourceInSubfolder = "scopes/VideoScopes.comp";
constexpr std::string_view kScopeSourceAtRoot = "VideoScopes.comp";
// Far above any real kernel source; keeps a stray file from being read whole.
constexpr std::uintmax_t kMaxScopeSourceBytes = 4u << 20;

// The overload with an error code makes a missing or inaccessible path read as false instead of
// throwing.
bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Holds the results of one preparation outside the lock, until they are installed together or
// dropped while their context is still current.
struct VideoScopeEngine::Prepared {
  std::shared_ptr<gpu::GpuProgram> sample;
  std::shared_ptr<gpu::GpuProgram> sample16;
  std::shared_ptr<gpu::GpuProgram> resolve;
  std::vector<std::shared_ptr<Slot>> slotList;
};

// The detail, often a path, follows the fixed text after a colon; when it is empty the text stands
// alone.
std::string VideoScopeEngine::describe(PrepareError error, const std::string& detail) {
  std::string_view text;
  switch (error) {
    case PrepareError::missingSource: text = "missingSource (no scope kernel source was found)"; break;
    case PrepareError::missingFunction: text = "missingFunction (a scope kernel is missing from the source)"; break;
    case PrepareError::unreadableSource: text = "unreadableSource (the scope kernel source could not be read)"; break;
    case PrepareError::sourceNotUTF8: text = "sourceNotUTF8 (the scope kernel source is not UTF-8 text)"; break;
  }
  return detail.empty() ? std::string{text} : fmt::format("{}: {}", text, detail);
}

// Cheap to call again and again: it returns at once when the programs are installed, when a run is
// under way, or when an earlier run failed, since a failure is not retried.
void VideoScopeEngine::prepareIfNeeded() {
  {
    std::lock_guard lock(lock_);
    if (samplePipeline_ || prepareFailed_ || preparing_) return;
    // Set under the same lock as the test, so two callers cannot both post a run.
    preparing_ = true;
  }
  // The captured pointer keeps the engine alive until the run is over.
  prepareLoop().post([self = shared_from_this()] {
    self->prepare();
    std::lock_guard lock(self->lock_);
    // Cleared only after prepare has stored its outcome. Cleared earlier, it would let another
    // caller see neither a result nor a run under way, and post a second one.
    self->preparing_ = false;
  });
}

platform::RunLoop& VideoScopeEngine::prepareLoop() {
  // The queue is made on first use, and only when the options brought none; call_once keeps
  // concurrent callers from making two.
  std::call_once(prepareLoopMade_, [this] {
    if (!options_.prepareLoop)
      options_.prepareLoop = std::make_shared<platform::SerialQueue>("qel.media.scopes-prepare");
  });
  return *options_.prepareLoop;
}

// Runs on the prepare loop. The source is checked first, then come the context, the programs and
// the slots, so an early failure costs no GPU objects. Each outcome ends either in an installed
// set or in fail.
void VideoScopeEngine::prepare() {
  {
    std::lock_guard lock(lock_);
    if (samplePipeline_ || prepareFailed_) return;
  }
  constexpr std::string_view compileFailure = "Scope shaders failed to compile; scopes are unavailable: ";
  auto source = findSource();
  if (!source) return fail(std::string{compileFailure} + source.error());
  if (!device_) return fail(std::string{compileFailure} + "no GPU device");
  // The objects are made here and used on the renderer's context: same
  // share group, and finished before they are installed.
  auto context = gpu::GpuContext::createHeadless({.shareWith = &device_->context()});
  if (!context) return fail(std::string{compileFailure} + context.error().message());
  std::shared_ptr<gpu::GpuContext> made = std::move(*context);
  auto compiled = compile(*source);
  if (!compiled) {
    // The context must not stay current on the loop's thread after a failed run.
    made->releaseCurrent();
    return fail(std::string{compileFailure} + compiled.error());
  }
  // Allocated only once the kernels have compiled, so a compile failure leaves no buffers behind.
  compiled->slotList = allocateSlots();
  gpu::finishGpuWork();
  // Installs the whole set under one lock. makeJob tests only samplePipeline_, so the other
  // programs and the slots must become visible together with it. The result is true only when no
  // slot could be allocated.
  const bool noSlots = [&] {
    std::lock_guard lock(lock_);
    // Programs already installed stay; this run's are dropped.
    if (samplePipeline_) return false;
    // One slot is enough to go on; only an empty list counts as failure.
    if (compiled->slotList.empty()) return true;
    samplePipeline_ = std::move(compiled->sample);
    samplePipeline16_ = std::move(compiled->sample16);
    resolvePipeline_ = std::move(compiled->resolve);
    slots_ = std::move(compiled->slotList);
    slotBusy_.assign(slots_.size(), false);
    slotCursor_ = 0;
    // The engine keeps the context that the programs and buffers were made on.
    prepareContext_ = made;
    return false;
  }();
  // What was not installed goes here, with its own context current.
  *compiled = Prepared{};
  made->releaseCurrent();
  // Called outside the block above because fail takes lock_ itself.
  if (noSlots) fail("Scope buffers could not be allocated; scopes are unavailable");
}

// Finds the kernel source and reads it once to check it. Only the folder and the relative path are
// returned, not the text: compile opens a shader library on the folder and names the file within
// it.
std::expected<VideoScopeEngine::SourceFile, std::string> VideoScopeEngine::findSource() const {
  fs::path folder;
  if (options_.shaderDirectory) {
    folder = *options_.shaderDirectory;
  } else {
    auto located = gpu::ShaderLibrary::locate();
    if (!located) return std::unexpected(describe(PrepareError::missingSource, located.error().message()));
    folder = located->directory();
  }
  std::string_view relative;
  for (const auto candidate : {kScopeSourceInSubfolder, kScopeSourceAtRoot}) {
    if (isRegularFile(folder / candidate)) {
      relative = candidate;
      break;
    }
  }
  if (relative.empty()) return std::unexpected(describe(PrepareError::missingSource, folder.string()));

  const auto path = folder / relative;
  std::error_code sizeError;
  const auto size = fs::file_size(path, sizeError);
  // The size is checked before anything is read; a file of exactly 4194304 bytes still passes.
  if (sizeError || size > kMaxScopeSourceBytes) {
    return std::unexpected(describe(PrepareError::unreadableSource, path.string()));
  }
  std::ifstream stream{path, std::ios::binary};
  std::string text{std::istreambuf_iterator<char>{stream}, std::istreambuf_iterator<char>{}};
  // A file that did not open reads as empty text, which would otherwise be reported further down
  // as a missing section.
  if (!stream.is_open() || stream.bad())
    return std::unexpected(describe(PrepareError::unreadableSource, path.string()));
  if (!platform::isValidUtf8(text)) return std::unexpected(describe(PrepareError::sourceNotUTF8, path.string()));
  // GL names no functions in a compiled program: look for the sections first.
  for (const auto section : {kScopeSampleSection, kScopeResolveSection}) {
    if (!hasScopeKernelSection(text, section)) {
      return std::unexpected(describe(PrepareError::missingFunction, fmt::format("no {} section", section)));
    }
  }
  return SourceFile{std::move(folder), std::string{relative}};
}

// Builds three programs from one source file, told apart by their defines. The first failure
// returns its message, and the programs made so far go with the local result.
std::expected<VideoScopeEngine::Prepared, std::string> VideoScopeEngine::compile(const SourceFile& source) const {
  const gpu::ShaderLibrary library{source.folder};
  Prepared prepared;
  // The sample kernel twice: its code decoding depends on the planes'
  // storage, 8 or 16 bits.
  struct Variant {
    std::string_view section;
    bool sixteenBit;
    // Points into the local result above, so that must stay in place until the loop is done.
    std::shared_ptr<gpu::GpuProgram>* made;
  };
  const Variant variants[] = {{kScopeSampleSection, false, &prepared.sample},
                              {kScopeSampleSection, true, &prepared.sample16},
                              {kScopeResolveSection, false, &prepared.resolve}};
  for (const auto& variant : variants) {
    // The section name is itself the define that selects the kernel. The 16-bit sample program
    // thus gets two defines, its section and the storage switch, and the other two programs get
    // one.
    std::vector defines{gpu::GlslDefine{std::string{variant.section}, "1"}};
    if (variant.sixteenBit) defines.push_back(gpu::GlslDefine{std::string{kScopeStorage16}, "1"});
    auto program = library.compileCompute(source.relativePath, defines);
    if (!program) return std::unexpected(program.error().message());
    *variant.made = std::make_shared<gpu::GpuProgram>(std::move(*program));
  }
  return prepared;
}

// May return fewer than kSlotCount slots, or none; the caller decides what is too few.
std::vector<std::shared_ptr<VideoScopeEngine::Slot>> VideoScopeEngine::allocateSlots() const {
  // The option replaces only the mapped buffers that are read back. The parameter blocks further
  // down do not go through it.
  const auto allocate =
      options_.allocateSlotBuffer
          ? options_.allocateSlotBuffer
          : SlotBufferAllocator{[](std::size_t bytes) { return gpu::GpuBuffer::createMappedForReading(bytes); }};
  std::vector<std::shared_ptr<Slot>> allocated;
  for (std::size_t index = 0; index < kSlotCount; ++index) {
    // In this order; the first failure drops the slot.
    auto slot = [&]() -> std::shared_ptr<Slot> {
      auto bins = allocate(kBinsBytes);
      if (!bins) return nullptr;
      auto stats = allocate(kStatsBytes);
      if (!stats) return nullptr;
      auto built = std::make_shared<Slot>();
      built->bins = std::move(*bins);
      built->stats = std::move(*stats);
      for (const auto& [kind, bytes] : kImageBytes) {
        auto image = allocate(bytes);
        if (!image) return nullptr;
        built->images.emplace(kind, std::move(*image));
      }
      // The parameter blocks too, so a measurement allocates nothing.
      auto sample = gpu::GpuBuffer::create(kSampleParamsBytes);
      if (!sample) return nullptr;
      built->sampleParams = std::move(*sample);
      // Each block is a separate buffer, since one measurement fills several before the GPU has
      // necessarily read the first.
      for (auto& block : built->resolveParams) {
        auto resolve = gpu::GpuBuffer::create(kResolveParamsBytes);
        if (!resolve) return nullptr;
        block = std::move(*resolve);
      }
      return built;
    }();
    // A slot that failed is left out and the loop goes on, so the list has no null entries and its
    // indices stay dense.
    if (slot) allocated.push_back(std::move(slot));
  }
  return allocated;
}

// Marks the preparation as failed for good and logs the first message only. It takes lock_, so it
// must not be called with the lock held; the logging happens after the release.
void VideoScopeEngine::fail(const std::string& message) {
  {
    std::lock_guard lock(lock_);
    if (std::exchange(prepareFailed_, true)) return;
  }
  logger_->error("{}", message);
}

}  // namespace qel::media
