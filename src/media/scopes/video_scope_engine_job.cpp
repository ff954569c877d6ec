// A measurement: a slot claimed, and the clears, the sample pass and the
// resolve passes recorded into the renderer's command buffer. The textures
// are closures found when the commands run, so that is also when the layout
// and the parameters are worked out.
#include <epoxy/gl.h>

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <utility>

#include <spdlog/logger.h>

#include "media/scopes/scope_kernel_params.hpp"
#include "media/scopes/video_scope_engine.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"

namespace qel::media {

namespace gpu = platform::gpu;
using color::VideoScopeKind;

namespace {

// The regions of the visible kinds, in the passes' order; no allocation.
struct KeptRegions {
  // Room for each entry of the table, so a set with all kinds visible still fits.
  std::array<ScopeBinRegion, kScopeBinRegions.size()> regions{};
  std::size_t count = 0;

  // A view into this object, so the KeptRegions must outlive the span; the unused tail of the
  // array is left out.
  std::span<const ScopeBinRegion> all() const { return std::span{regions}.first(count); }
};

// The order comes from the table and not from the set, so the clears and the resolve passes walk
// the same regions in the same sequence.
KeptRegions keptRegions(const std::set<VideoScopeKind>& visible) {
  KeptRegions kept;
  for (const auto& region : kScopeBinRegions) {
    if (visible.contains(region.kind)) kept.regions[kept.count++] = region;
  }
  return kept;
}

// The counters a kind uses under this layout (at most its room).
std::uint32_t usedCounters(const ScopeBinRegion& region, const VideoScopeLayout& layout, std::uint32_t codeBins) {
  switch (region.kind) {
    // With 480 columns and 256 codes this is 122880 counters. The same product bounds the clear in
    // makeJob, so a size too small here would leave counts of an earlier measurement in the bins.
    case VideoScopeKind::waveform: return static_cast<std::uint32_t>(layout.waveColumns) * codeBins;
    // Three sets of columns: 240 columns and 256 codes give 184320 counters.
    case VideoScopeKind::parade: return 3 * static_cast<std::uint32_t>(layout.paradeColumns) * codeBins;
    // The other kinds do not depend on the column counts and take their whole room.
    default: return region.maxCounters;
  }
}

// Reports the first pending GL error under the given name, or success when there is none. The flag
// may stem from any GL call since the errors were last drained, not just the named one.
std::expected<void, gpu::GpuError> glFailure(std::string_view operation) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return {};
  // GL can hold several error flags; one left behind would be blamed on the next operation
  // checked.
  while (glGetError() != GL_NO_ERROR) {}
  return std::unexpected(gpu::GpuError{gpu::GpuErrorKind::glError, fmt::format("{}: 0x{:X}", operation, error)});
}

// Offset and size are in bytes and must be multiples of 4, because the buffer is cleared as 32-bit
// words. The null data pointer makes GL fill the range with zeros.
void clearWords(const gpu::GpuBuffer& buffer, std::size_t offsetBytes, std::size_t sizeBytes) {
  glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.name());
  glClearBufferSubData(GL_COPY_WRITE_BUFFER, GL_R32UI, static_cast<GLintptr>(offsetBytes),
                       static_cast<GLsizeiptr>(sizeBytes), GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
}

// Rounds up to groups of 16 items on each axis: 960 by 540 gives 60 by 34 groups, which cover 544
// rows. A size of zero still yields one group.
gpu::GpuGroupCount groupsCovering(std::int64_t width, std::int64_t height) {
  const auto cover = [](std::int64_t items) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(1, (items + 15) / 16));
  };
  return {cover(width), cover(height), 1};
}

// Whether a texture holds codes the way the signal's depth says.
std::optional<std::string> storageMismatch(const gpu::GpuTexture& luma, const gpu::GpuTexture& chroma,
                                           bool sixteenBit) {
  const auto lumaWanted = sixteenBit ? gpu::GpuTextureFormat::r16 : gpu::GpuTextureFormat::r8;
  const auto chromaWanted = sixteenBit ? gpu::GpuTextureFormat::rg16 : gpu::GpuTextureFormat::rg8;
  // Both planes must match; nullopt means they do, and otherwise the text names the found and
  // wanted formats by their enum values.
  if (luma.format() == lumaWanted && chroma.format() == chromaWanted) return std::nullopt;
  return fmt::format("scope planes of formats {} and {} where {} and {} were expected", static_cast<int>(luma.format()),
                     static_cast<int>(chroma.format()), static_cast<int>(lumaWanted), static_cast<int>(chromaWanted));
}

}  // namespace

// Returns null when no kind is visible, when no slot can be claimed, or when the kernels are not
// ready yet; the last case also starts the preparation, so a later call can succeed. A returned
// job only means that the commands were recorded: its layout and counters are filled in when they
// run.
std::shared_ptr<VideoScopeJob> VideoScopeEngine::makeJob(ScopeTextureSource luma, ScopeTextureSource chroma,
                                                         const color::VideoScopeSignal& signal,
                                                         const color::VideoScopeSettings& settings,
                                                         gpu::GpuCommandBuffer& commandBuffer) {
  if (settings.visibleKinds.empty()) return nullptr;
  // Depth 8 takes the 8-bit sample program, depth 10 and above the 16-bit one. The command later
  // holds the textures to the same choice.
  const bool sixteenBit = signal.depth >= 10;
  std::shared_ptr<gpu::GpuProgram> sample;
  std::shared_ptr<gpu::GpuProgram> resolve;
  std::shared_ptr<Slot> slot;
  std::size_t index = 0;
  // Only noted under the lock: prepareIfNeeded takes lock_ itself, so it is called after this
  // scope has ended.
  bool unprepared = false;
  {
    std::lock_guard lock(lock_);
    if (!samplePipeline_) {
      unprepared = true;
    } else {
      const auto claimed = claimSlotLocked();
      // The measurement is skipped rather than made to wait for a slot.
      if (!claimed) return nullptr;
      index = *claimed;
      // The slot and the programs are copied as shared pointers, so the command can use them later
      // without the lock, even if the engine's own list has been replaced.
      slot = slots_[index];
      sample = sixteenBit ? samplePipeline16_ : samplePipeline_;
      resolve = resolvePipeline_;
    }
  }
  if (unprepared) {
    prepareIfNeeded();
    return nullptr;
  }
  // From here the job carries the claim and gives the slot back when it is destroyed, if not
  // before.
  auto job = std::make_shared<VideoScopeJob>(shared_from_this(), index, slot, signal, settings);

  // The captured job keeps the slot claimed while the command exists, even if the caller drops its
  // own pointer first. The programs were chosen at recording time but the textures are fetched at
  // run time, which is why their formats are checked inside.
  commandBuffer.addCommand([weak = weak_from_this(), job, slot, sample, resolve, luma = std::move(luma),
                            chroma = std::move(chroma), sixteenBit]() -> std::expected<void, gpu::GpuError> {
    // Notes the failure with the engine, which logs only the first, and hands the error on to the
    // command buffer. The message is read before the error is moved.
    const auto fail = [&](gpu::GpuError error) -> std::expected<void, gpu::GpuError> {
      if (auto engine = weak.lock()) engine->noteFailedPasses(error.message());
      return std::unexpected(std::move(error));
    };
    if (!sample || !resolve) return fail({gpu::GpuErrorKind::invalidArgument, "a scope kernel is missing"});
    if (!luma || !chroma) return fail({gpu::GpuErrorKind::invalidArgument, "a scope plane is missing"});
    auto lumaTexture = luma();
    if (!lumaTexture) return fail(lumaTexture.error());
    auto chromaTexture = chroma();
    if (!chromaTexture) return fail(chromaTexture.error());
    // A source can succeed and still hand over a null texture, so the pointers are tested apart
    // from the results.
    if (!*lumaTexture || !*chromaTexture) {
      return fail({gpu::GpuErrorKind::invalidArgument, "a scope plane is missing"});
    }
    if (auto mismatch = storageMismatch(**lumaTexture, **chromaTexture, sixteenBit)) {
      return fail({gpu::GpuErrorKind::invalidArgument, std::move(*mismatch)});
    }

    const auto& signal = job->signal();
    const auto& settings = job->settings();
    const auto layout = VideoScopeLayout::make(settings.detail == color::VideoScopeDetail::high,
                                               {(*lumaTexture)->width(), (*lumaTexture)->height()},
                                               {(*chromaTexture)->width(), (*chromaTexture)->height()});
    // Stored before the passes are issued, so whoever reads the counters afterwards finds the
    // layout they were made with.
    job->setLayout(layout);
    const auto kept = keptRegions(settings.visibleKinds);
    const std::uint32_t codeBins = scopeCodeBins(signal);
    // Drops errors left by earlier commands, so the checks below speak only of this one.
    while (glGetError() != GL_NO_ERROR) {}

    // Only the regions that will be drawn are cleared; the statistics whole.
    for (const auto& region : kept.all()) {
      // Regions are measured in counters and the clear in bytes, hence the factor 4: a region that
      // starts at counter 1000 is cleared from byte 4000.
      clearWords(slot->bins, std::size_t{region.first} * 4, std::size_t{usedCounters(region, layout, codeBins)} * 4);
    }
    clearWords(slot->stats, 0, kStatsBytes);
    if (auto cleared = glFailure("glClearBufferSubData"); !cleared) return cleared;

    const auto params = sampleParameters(layout, signal, settings.visibleKinds);
    if (auto written = slot->sampleParams.write(std::span{&params, 1}); !written) return written;
    // Storage 0 and 1, uniform block 2 and samplers 0 and 1 are a contract with the kernel source;
    // change both sides together.
    slot->bins.bindStorage(0);
    slot->stats.bindStorage(1);
    slot->sampleParams.bindUniform(2);
    (*lumaTexture)->bindSampler(0);
    (*chromaTexture)->bindSampler(1);
    // One item for each sampled position, not for each texel of the plane. The storage barrier
    // makes the counters visible to the resolve passes, which read them next.
    if (auto sampled = gpu::dispatchCompute(*sample, groupsCovering(layout.sampled.x, layout.sampled.y),
                                            gpu::GpuBarrier::storageBuffer);
        !sampled) {
      return sampled;
    }

    // Counts only the passes that are issued, so skipped kinds leave no gap in the parameter
    // blocks. Each pass has a block of its own, so its parameters are not replaced by those of the
    // next.
    std::size_t block = 0;
    for (const auto& region : kept.all()) {
      const auto resolveParams = resolveParameters(region.kind, layout, signal, settings.trace);
      // A kind without resolve parameters or without an image buffer gets no pass and uses up no
      // block.
      if (!resolveParams || !slot->images.contains(region.kind)) continue;
      auto& uniforms = slot->resolveParams[block++];
      if (auto written = uniforms.write(std::span{&*resolveParams, 1}); !written) return written;
      slot->bins.bindStorage(0);
      // The image takes storage binding 1, which held the statistics during the sample pass; they
      // are complete by now.
      slot->images.at(region.kind).bindStorage(1);
      uniforms.bindUniform(2);
      // No barrier between these passes: each one writes the image of its own kind, and the
      // barrier after the loop covers them together.
      if (auto drawn = gpu::dispatchCompute(*resolve, groupsCovering(resolveParams->width, resolveParams->height),
                                            gpu::GpuBarrier::none);
          !drawn) {
        return drawn;
      }
    }
    // The readback maps the slot: every write above must reach its mapping
    // by the time the buffer's fence signals.
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT | GL_SHADER_STORAGE_BARRIER_BIT);
    // Collects GL errors raised anywhere since the check after the clears.
    return glFailure("scope passes");
  });
  return job;
}

// Fills the bins, statistics and images of the slots with one word, so a test can tell what a
// later measurement really wrote.
void VideoScopeEngine::fillSlotsForTesting(std::uint32_t word, gpu::GpuCommandBuffer& commandBuffer) {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(lock_);
    // The list is copied under the lock; the command then works on the slots present at recording
    // time.
    slots = slots_;
  }
  commandBuffer.addCommand([slots = std::move(slots), word]() -> std::expected<void, gpu::GpuError> {
    const auto fill = [word](const gpu::GpuBuffer& buffer) {
      glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.name());
      glClearBufferData(GL_COPY_WRITE_BUFFER, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, &word);
      glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    };
    for (const auto& slot : slots) {
      fill(slot->bins);
      fill(slot->stats);
      for (const auto& [kind, image] : slot->images) fill(image);
    }
    glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
    return glFailure("glClearBufferData");
  });
}

void VideoScopeEngine::releaseSlot(std::size_t index) {
  std::lock_guard lock(lock_);
  // The list may have been replaced by a shorter one while a job was out, so an index past its end
  // is ignored.
  if (index < slotBusy_.size()) slotBusy_[index] = false;
}

void VideoScopeEngine::noteFailedPasses(const std::string& why) {
  // The exchange lets exactly one caller through, even from several threads, so a failure repeated
  // on each frame logs one line.
  if (failedPassesLogged_.exchange(true)) return;
  logger_->error("Scope passes could not run; frames are not measured: {}", why);
}

// ---- Job ----

namespace {

// A view without ownership, valid only while the buffer and its mapping live. Bytes that do not
// fill a word are dropped: 10 bytes give 2 words.
std::span<const std::uint32_t> mappedWords(const gpu::GpuBuffer& buffer) {
  const auto bytes = buffer.mappedBytes();
  return {reinterpret_cast<const std::uint32_t*>(bytes.data()), bytes.size() / sizeof(std::uint32_t)};
}

// A null slot gives empty spans and no images.
ScopeSlotMemory slotMemory(const VideoScopeEngine::Slot* slot) {
  ScopeSlotMemory memory;
  if (!slot) return memory;
  memory.bins = mappedWords(slot->bins);
  memory.stats = mappedWords(slot->stats);
  for (const auto& [kind, image] : slot->images) memory.images.emplace(kind, mappedWords(image));
  return memory;
}

}  // namespace

// The memory views are taken from the member slot_, since the parameter has been moved from by
// then; this needs slot_ to be declared before memory_. Holding slot_ keeps the mapped buffers
// alive behind those views. The layout stays at its default until the command sets it.
VideoScopeJob::VideoScopeJob(std::shared_ptr<VideoScopeEngine> engine, std::size_t slotIndex,
                             std::shared_ptr<const VideoScopeEngine::Slot> slot, const color::VideoScopeSignal& signal,
                             const color::VideoScopeSettings& settings)
    : engine_(std::move(engine)),
      slotIndex_(slotIndex),
      slot_(std::move(slot)),
      memory_(slotMemory(slot_.get())),
      signal_(signal),
      settings_(settings) {}

// Takes ready memory and a ready layout, with no slot behind them; whatever the spans point at
// must outlive the job.
VideoScopeJob::VideoScopeJob(std::shared_ptr<VideoScopeEngine> engine, std::size_t slotIndex, ScopeSlotMemory memory,
                             const VideoScopeEngine::Layout& layout, const color::VideoScopeSignal& signal,
                             const color::VideoScopeSettings& settings)
    : engine_(std::move(engine)),
      slotIndex_(slotIndex),
      memory_(std::move(memory)),
      signal_(signal),
      settings_(settings),
      layout_(layout) {}

VideoScopeJob::~VideoScopeJob() { releaseSlot(); }

void VideoScopeJob::releaseSlot() {
  // The exchange gives the slot back once only. A second release, such as the destructor after an
  // explicit call, could otherwise free a slot that another job has claimed since.
  if (engine_ && !released_.exchange(true)) engine_->releaseSlot(slotIndex_);
}

VideoScopeEngine::Layout VideoScopeJob::layout() const {
  // The command may set the layout on another thread than the reader's, so it is copied out under
  // the mutex.
  std::lock_guard lock(layoutMutex_);
  return layout_;
}

void VideoScopeJob::setLayout(const VideoScopeEngine::Layout& layout) {
  std::lock_guard lock(layoutMutex_);
  layout_ = layout;
}

// This span, like the two below, looks straight into the slot: its contents settle only once the
// fence of the command buffer has signalled.
std::span<const std::uint32_t> VideoScopeJob::bins() const { return memory_.bins; }

std::span<const std::uint32_t> VideoScopeJob::stats() const { return memory_.stats; }

std::span<const std::uint32_t> VideoScopeJob::image(VideoScopeKind kind) const {
  const auto found = memory_.images.find(kind);
  // A kind without an image gives an empty span, not an error.
  return found == memory_.images.end() ? std::span<const std::uint32_t>{} : found->second;
}

// ---- Test stand-ins ----

void VideoScopeEngine::installSlotsForTesting(std::size_t count) {
  std::lock_guard lock(lock_);
  slots_.clear();
  // Slots built by default, with nothing allocated for them, so claims and releases can be
  // exercised without a GPU.
  for (std::size_t index = 0; index < count; ++index) slots_.push_back(std::make_shared<Slot>());
  slotBusy_.assign(count, false);
  slotCursor_ = 0;
}

// Claims a slot just as makeJob does but records no commands; null when no claim is possible.
std::shared_ptr<VideoScopeJob> VideoScopeEngine::makeJobForTesting(ScopeSlotMemory memory,
                                                                   const VideoScopeLayout& layout,
                                                                   const color::VideoScopeSignal& signal,
                                                                   const color::VideoScopeSettings& settings) {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(lock_);
    index = claimSlotLocked();
  }
  if (!index) return nullptr;
  return std::make_shared<VideoScopeJob>(shared_from_this(), *index, std::move(memory), layout, signal, settings);
}

}  // namespace qel::media
