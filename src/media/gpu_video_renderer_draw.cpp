// The view's draw of GpuVideoRenderer: whether anything needs drawing, the
// presentation set-up, the frame (or a black clear) encoded into the
// drawable, scopes and review captures handed on, and the present.
#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include <future>

#include "color/core_video_color_metadata.hpp"
#include "media/gpu_video_renderer.hpp"
#include "media/gpu_video_renderer_internal.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "platform/media/four_char_code.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;

namespace {

// Set once, by whichever of "the last recorded command ran" and "the buffer
// finished" comes first (a failing command skips the rest).
struct DrawScheduledSignal {
  std::once_flag once;
  std::promise<void> promise;
  void set() {
    // Setting a promise twice throws, and on a buffer that succeeds both the flush command and the
    // completed handler arrive here, so call_once makes the later call do nothing.
    std::call_once(once, [this] { promise.set_value(); });
  }
};

}  // namespace

// Makes one draw attempt under drawableLock_ and presents afterwards, outside it. drawLocked
// leaves a drawable in transactionPresent_ only when the view presents with a transaction;
// otherwise the present is already part of the committed buffer.
void GpuVideoRenderer::render(VideoViewPort& view) {
  if (!pipelinesReady()) return;
  std::shared_ptr<VideoDrawable> transactionPresent;
  {
    // An overlapping render returns at once instead of waiting, so a presenter thread is not
    // blocked behind another draw.
    std::unique_lock drawableHold(drawableLock_, std::try_to_lock);
    if (!drawableHold.owns_lock()) return;
    {
      // Scoped inside the lock: the context is current before drawLocked records or commits,
      // because a queue without a worker runs commands on this thread, and it is released before
      // another render can enter.
      PresenterContext context(*queue_);
      drawLocked(view);
    }
    // Taken while drawableLock_ is still held, so no other render can overwrite or take it first.
    transactionPresent = std::exchange(transactionPresent_, nullptr);
  }
  // Presented handlers (and the caller's callback in them) run without the
  // renderer's locks.
  if (transactionPresent) transactionPresent->present();
}

// Must be called with drawableLock_ held. It copies the shared state, works out the colour set-up,
// skips an unchanged picture, and only then takes a frame slot and a drawable, so the early
// returns above the slot have nothing to give back.
void GpuVideoRenderer::drawLocked(VideoViewPort& view) {
  DrawSnapshot snapshot;
  std::optional<std::uint64_t> declinedGeneration;
  {
    // renderLock_ comes first, then bufferLock_; renderGraded nests them in the same order, and
    // reversing it in one place could deadlock.
    std::lock_guard render(renderLock_);
    std::lock_guard lock(bufferLock_);
    snapshot.generation = bufferGeneration_;
    snapshot.frame = currentPresentationFrame_;
    snapshot.presentationTime = currentPresentationTime_;
    snapshot.presentedHandler = currentPresentedHandler_;
    snapshot.lut = lut_;
    snapshot.lutFilter = lutFilter_ != nullptr;
    // Only the address is kept, to compare with &view below; the temporary strong reference ends
    // with this statement, so the pointer must not be dereferenced.
    snapshot.arrivalView = arrivalTarget_ ? arrivalTarget_->view.lock().get() : nullptr;
    snapshot.buffer = currentPixelBuffer_;
    snapshot.reviewEpoch = reviewSourceEpoch_;
    snapshot.tick = displayTick_;
    declinedGeneration = arrivalDeclinedGeneration_;
  }

  // The frame's colour: a LUT cube grades into BT.709 full-range codes.
  std::optional<core::VideoColorContract> contract;
  bool hdr = false;
  std::optional<std::vector<std::uint8_t>> mastering;
  std::optional<core::VideoColorContract> detected;
  if (snapshot.buffer) {
    // Kept apart from contract because a cube replaces that one with BT.709, while the submitted
    // colour is still built from what the frame itself declares.
    detected = frameContract(*snapshot.buffer);
    snapshot.detectedContract = detected;
    // Only a cube takes this branch. A filter without a cube keeps the frame's own contract, and
    // so may still choose HDR output and carry mastering data.
    if (snapshot.lut) {
      contract = core::VideoColorContract{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                          core::VTMatrixCoefficients::bt709, core::SignalRange::full};
    } else {
      contract = detected;
      hdr = usesHDROutput(*contract, false);
      mastering = masteringData(*snapshot.buffer, *contract);
    }
  }
  std::optional<p::ColorSpace> nativeColorSpace;
  // Tests the contract after the cube's override, so a PQ frame graded by a cube counts as SDR
  // here and can use the screen's own colour space.
  if (contract && !contract->isHDR() && viewerColorProfile() == ViewerColorProfile::displayNative) {
    nativeColorSpace = view.screenColorSpace();
  }
  bool needsConfiguration = false;
  if (contract) {
    needsConfiguration = needsPresentationConfiguration(*contract, hdr, mastering, nativeColorSpace, view);
  } else {
    std::lock_guard render(renderLock_);
    // With no contract nothing is configured further down; this only stops the clear from being
    // skipped as unchanged while an earlier picture's contract is still recorded.
    needsConfiguration = record_.renderedColorContract.has_value();
  }
  {
    std::lock_guard scope(scopeStateLock_);
    snapshot.scopeSettings = scopeSettings_;
    snapshot.scopesWanted = scopeSettings_.isActive();
  }
  // True when presenting on arrival already shows this frame in this view. A LUT or scopes need
  // the full draw. An empty declinedGeneration compares unequal to any generation, so it counts as
  // not declined.
  const bool arrivalCovers = snapshot.buffer && snapshot.arrivalView == &view && !snapshot.hasLUT() &&
                             !snapshot.scopesWanted && declinedGeneration != snapshot.generation;
  // Read once, so the unchanged test and the framebufferOnly choice below act on the same answer
  // even if a request arrives in between.
  const bool reviewPending = reviewCapturePending_.load();

  bool unchanged = false;
  {
    std::lock_guard render(renderLock_);
    // The same picture is drawn again when its target differs: with generation 7 already drawn at
    // 1280x720, a view now 1920x1080 fails the size comparison and gets a new draw. A pending
    // review capture also forces one.
    unchanged = !reviewPending && (snapshot.generation == lastRenderedGeneration_ || arrivalCovers) &&
                record_.lastRenderedView == view.identity() && submittedDrawableSize_ == view.drawableSize() &&
                lastRenderedPixelFormat_ == view.colorPixelFormat() && !needsConfiguration;
  }
  if (unchanged) {
    // Only the scope engine's publish gate draws an unchanged frame again.
    if (!snapshot.scopesWanted || snapshot.generation == lastScopedGeneration()) return;
    // Reached when scopes are wanted and this generation has not been scoped yet; the redraw goes
    // ahead only once the engine says a sample is due.
    if (!scopeEngine_->isSampleDue(nowSeconds())) return;
  }

  if (needsConfiguration && contract && snapshot.buffer) {
    if (!configurePresentation(*contract, hdr, *snapshot.buffer, view, nativeColorSpace, false, snapshot.lut != nullptr,
                               mastering)) {
      return;
    }
  }
  // From here on each exit has to give the slot back exactly once: by hand while the buffer is
  // uncommitted, or through the completed handler once it is committed.
  if (!tryAcquireFrameSlot()) return;

  // Settled before nextDrawable, so the drawable is taken under the right setting. A plain frame
  // stays framebuffer-only unless a review capture waits for its picture; a LUT or filter always
  // turns it off. The setter is called only on a change.
  if (!snapshot.hasLUT()) {
    if (view.framebufferOnly() != !reviewPending) view.setFramebufferOnly(!reviewPending);
  } else if (view.framebufferOnly()) {
    view.setFramebufferOnly(false);
  }

  const auto drawable = view.nextDrawable();
  const auto commandBuffer = queue_->makeCommandBuffer();
  // No completed handler is attached yet, so the slot is released directly.
  if (!drawable || !drawable->texture() || !commandBuffer) {
    releaseFrameSlot();
    return;
  }
  if (snapshot.buffer) {
    drawFrame(view, snapshot, drawable, commandBuffer);
  } else {
    drawClear(view, snapshot, drawable, commandBuffer);
  }
}

// Registers the completion work first, then records the picture, the scopes and the review
// capture, and lets presentDrawable commit. What was drawn is recorded only after that, so a frame
// that could not be encoded is not remembered as shown.
void GpuVideoRenderer::drawFrame(VideoViewPort& view, const DrawSnapshot& snapshot,
                                 const std::shared_ptr<VideoDrawable>& drawable,
                                 const std::shared_ptr<gpu::GpuCommandBuffer>& commandBuffer) {
  const auto& buffer = snapshot.buffer;
  bool logFirst = false;
  {
    std::lock_guard render(renderLock_);
    // renderGraded replaces this with gamma 2.4 when the cube has produced a picture.
    if (!record_.isHDROutput) record_.currentTransfer = color::transferFunction(*buffer);
    logFirst = !std::exchange(firstFrameLogged_, true);
  }
  auto resources = std::make_shared<FrameResources>();
  noteRenderStarted();
  if (logFirst) {
    logger_->info("First render frame: {}x{} format=0x{:X} ({}) planes={}", buffer->width(), buffer->height(),
                  buffer->pixelFormat(), p::fourCCText(buffer->pixelFormat()), buffer->planeCount());
  }

  ScopeDelivery::FrameCallback onFrame;
  ScopeDelivery::WaveformCallback onWaveform;
  {
    std::lock_guard scope(scopeStateLock_);
    onFrame = onScopeFrame_;
    onWaveform = onScopeWaveform_;
  }
  auto delivery = std::make_shared<ScopeDelivery>(std::move(onFrame), std::move(onWaveform), scopeDeliveryQueue_);
  // Holds resources and delivery until the GPU work ends, but the renderer only weakly, so a
  // buffer in flight does not prolong its life. A failed buffer finishes the delivery with false.
  commandBuffer->addCompletedHandler([resources, delivery, weak = weak_from_this()](const gpu::GpuCommandBuffer& done) {
    resources->finish();
    delivery->finish(done.status() == gpu::GpuCommandBufferStatus::completed);
    if (auto self = weak.lock()) self->releaseFrameSlot();
  });
  std::optional<ScopeRequest> scopes;
  if (snapshot.scopesWanted) scopes = ScopeRequest{snapshot.scopeSettings, snapshot.generation, delivery};
  notifyScopePixelFormat(buffer->pixelFormat());

  std::optional<ShaderPath> path;
  if (!snapshot.hasLUT()) {
    path = renderGpuPath(buffer, *drawable, 1.0, *commandBuffer, *resources, scopes);
  } else {
    // A filter without a cube never calls renderGraded, so this stays false and the image path
    // draws the frame.
    bool graded = false;
    if (snapshot.lut) path = renderGraded(buffer, *drawable, commandBuffer, graded);
    // Without a graded picture (no processor, a grading error) the image
    // path shows the frame; a graded picture that fails to draw is a
    // render failure.
    if (!graded && renderImagePath(buffer, *drawable, *commandBuffer, *resources)) path = ShaderPath::imagePath();
    // The graded paths scope the source as it came, before grading.
    if (path && scopes) {
      // A format without scope textures gives empty sources here; the scope step is still called
      // with the request.
      auto planes = scopeTextures(buffer, *commandBuffer, *resources);
      scopeStep(buffer, *scopes, planes ? planes->first : ScopeTextureSource{},
                planes ? planes->second : ScopeTextureSource{}, *commandBuffer);
    }
  }
  if (!path) {
    // Nothing recorded runs: the buffer is never committed.
    resources->finish();
    // Together with the calls around it this mirrors the completed handler, in the same order,
    // with the delivery marked as failed.
    delivery->finish(false);
    releaseFrameSlot();
    return;
  }

  // Has to come before presentDrawable, which commits the buffer and so closes it to further
  // commands.
  handOffReviewCapture(buffer, *drawable, snapshot.reviewEpoch, *commandBuffer);
  if (snapshot.frame || snapshot.presentedHandler) {
    drawable->addPresentedHandler([weak = weak_from_this(), frame = snapshot.frame, handler = snapshot.presentedHandler,
                                   tick = snapshot.tick](double presentedTime) {
      measurePresentation(weak, presentedTime, frame, true, tick, handler);
    });
  }
  // The frame's own time wins, then the display tick's target; with neither, the drawable is
  // presented without a set time.
  std::optional<double> at = snapshot.presentationTime;
  if (!at && snapshot.tick) at = snapshot.tick->target;
  presentDrawable(view, drawable, *commandBuffer, at);

  {
    std::lock_guard render(renderLock_);
    submittedColor_ = makeSubmittedColorLocked(*path, snapshot.detectedContract, buffer->pixelFormat());
  }
  recordRenderedView(view, *drawable, snapshot.generation);
  // Left unmarked when the delivery was not handled, so drawLocked still sees this generation as
  // unscoped and can draw it again when a sample is due.
  if (scopes && delivery->handled()) setLastScopedGeneration(snapshot.generation);
}

// The process-wide processor makes its context once, sharing with whichever
// context was named first; a renderer made later (or with none named) could
// not see the cube texture in it and would draw black without an error. So
// the renderer keeps one of its own in its context's share group.
std::shared_ptr<ManagedVideoFrameProcessor> GpuVideoRenderer::ownGradedProcessor() {
  if (!gradedProcessorAttempted_) {
    // Set before the attempt, so a failure is tried and logged once; later calls return null and
    // the image path takes over.
    gradedProcessorAttempted_ = true;
    ManagedVideoFrameProcessor::Options options;
    options.shareWith = &queue_->context();
    auto made = ManagedVideoFrameProcessor::create(options);
    if (made) {
      gradedProcessor_ = std::move(*made);
    } else {
      logger_->warn("Managed colour processing is unavailable: {}", made.error().description());
    }
  }
  return gradedProcessor_;
}

std::optional<ShaderPath> GpuVideoRenderer::renderGraded(const std::shared_ptr<p::PixelBuffer>& buffer,
                                                         const VideoDrawable& target,
                                                         const std::shared_ptr<gpu::GpuCommandBuffer>& commandBuffer,
                                                         bool& graded) {
  graded = false;
  // A processor supplied through the options takes precedence, even when it returns null; the
  // renderer's own is made only without that option.
  const auto processor = options_.gradedPlaybackProcessor ? options_.gradedPlaybackProcessor() : ownGradedProcessor();
  if (!processor) return std::nullopt;
  std::shared_ptr<const NativePlaybackLUT> lut;
  std::optional<core::SignalRange> levels;
  std::optional<std::uint32_t> fallbackPeak;
  {
    std::lock_guard render(renderLock_);
    levels = signalRangeOverride_;
    fallbackPeak = streamPeakCode(record_.configuredHDRMetadata);
    std::lock_guard lock(bufferLock_);
    // Read afresh instead of from the snapshot, so it may have been cleared since. graded is then
    // still false and drawFrame falls back to the image path.
    lut = lut_;
  }
  if (!lut) return std::nullopt;
  auto picture = processor->gradedPlaybackFrame(buffer, lut->cube(), levels, fallbackPeak, commandBuffer);
  // A grading error is dropped: the image path shows the frame instead.
  if (!picture) return std::nullopt;
  graded = true;
  {
    std::lock_guard render(renderLock_);
    record_.currentTransfer = color::TransferFunction::gamma24;
  }
  // The recorded draw samples this texture later, so the picture must outlive this function.
  commandBuffer->keepAlive(*picture);
  return renderTexturePath((*picture)->texture(), *(*picture)->buffer(), target, 1.0, *commandBuffer);
}

std::optional<std::pair<ScopeTextureSource, ScopeTextureSource>> GpuVideoRenderer::scopeTextures(
    const std::shared_ptr<p::PixelBuffer>& buffer, gpu::GpuCommandBuffer& commandBuffer, FrameResources& resources) {
  const auto format = buffer->pixelFormat();
  if (format == p::fourCC("2vuy") || format == p::fourCC("yuvf") || format == p::fourCC("v210")) {
    return unpackedScopeTextures(buffer, commandBuffer, resources);
  }
  if (!GpuVideoRenderParams::isBiPlanarYCbCr(format)) return std::nullopt;
  std::array<std::shared_ptr<gpu::GpuTextureLease>, 2> planes;
  for (std::size_t plane = 0; plane < 2; ++plane) {
    const auto textureFormat = gpu::planeTextureFormat(format, plane);
    if (!textureFormat) return std::nullopt;
    // Each plane gets a texture of its own size: a 1920x1080 4:2:0 picture needs 1920x1080 for
    // luma and 960x540 for chroma. The pixels are uploaded only when the command below runs.
    auto lease = textureCache_->lease(*textureFormat, static_cast<std::uint32_t>(buffer->planeWidth(plane)),
                                      static_cast<std::uint32_t>(buffer->planeHeight(plane)), commandBuffer);
    if (!lease) return std::nullopt;
    planes[plane] = *lease;
    // Lets the frame's resources hold the lease until they are finished, after the buffer
    // completes.
    resources.textures.push_back(*lease);
  }
  commandBuffer.keepAlive(buffer);
  commandBuffer.addCommand([planes, buffer]() -> std::expected<void, gpu::GpuError> {
    for (std::size_t plane = 0; plane < 2; ++plane) {
      auto texture = planes[plane]->texture();
      if (!texture) return std::unexpected(texture.error());
      if (auto up = (*texture)->upload(buffer->planeBytes(plane), buffer->bytesPerRow(plane)); !up) return up;
    }
    return {};
  });
  // Wraps each lease in a getter, so the texture is looked up when the scope work asks for it and
  // a failure can be reported then.
  const auto source = [](std::shared_ptr<gpu::GpuTextureLease> lease) -> ScopeTextureSource {
    return [lease = std::move(lease)] { return lease->texture(); };
  };
  return std::pair{source(planes[0]), source(planes[1])};
}

// Draws black when there is no buffer. No scopes or review capture are involved, so the completed
// handler only returns the frame slot.
void GpuVideoRenderer::drawClear(VideoViewPort& view, const DrawSnapshot& snapshot,
                                 const std::shared_ptr<VideoDrawable>& drawable,
                                 const std::shared_ptr<gpu::GpuCommandBuffer>& commandBuffer) {
  commandBuffer->addCommand([texture = drawable->texture()]() -> std::expected<void, gpu::GpuError> {
    auto framebuffer = gpu::GpuFramebuffer::create(*texture);
    if (!framebuffer) return std::unexpected(framebuffer.error());
    framebuffer->bind();
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Unbinds before the local framebuffer object is destroyed, so later commands do not start out
    // bound to it.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return {};
  });
  commandBuffer->addCompletedHandler([weak = weak_from_this()](const gpu::GpuCommandBuffer&) {
    if (auto self = weak.lock()) self->releaseFrameSlot();
  });
  presentDrawable(view, drawable, *commandBuffer, std::nullopt);
  recordRenderedView(view, *drawable, snapshot.generation);
}

// Both branches commit the buffer, so everything that belongs to the frame must be recorded before
// this call.
void GpuVideoRenderer::presentDrawable(VideoViewPort& view, const std::shared_ptr<VideoDrawable>& drawable,
                                       gpu::GpuCommandBuffer& commandBuffer, std::optional<double> at) {
  if (view.presentsWithTransaction()) {
    // Commit, wait until the work is on its way (a flush, not completion),
    // then present on this thread.
    auto scheduled = std::make_shared<DrawScheduledSignal>();
    auto ready = scheduled->promise.get_future();
    commandBuffer.addCommand([scheduled]() -> std::expected<void, gpu::GpuError> {
      glFlush();
      scheduled->set();
      return {};
    });
    // If an earlier command fails, the flush command is skipped; without this second signal the
    // wait below would never end.
    commandBuffer.addCompletedHandler([scheduled](const gpu::GpuCommandBuffer&) { scheduled->set(); });
    commandBuffer.commit();
    ready.wait();
    transactionPresent_ = drawable;  // presented by render() once it lets go of its locks
    return;
  }
  // Presents once the recorded work has run, as a present scheduled on the
  // command buffer would.
  commandBuffer.addCommand([drawable, at]() -> std::expected<void, gpu::GpuError> {
    if (at)
      drawable->presentAt(*at);
    else
      drawable->present();
    return {};
  });
  commandBuffer.commit();
}

// Stores the values drawLocked compares to recognise an unchanged picture. The caller has already
// checked that the drawable has a texture.
void GpuVideoRenderer::recordRenderedView(VideoViewPort& view, const VideoDrawable& drawable,
                                          std::uint64_t generation) {
  const auto texture = drawable.texture();
  std::lock_guard render(renderLock_);
  lastRenderedGeneration_ = generation;
  record_.lastRenderedView = view.identity();
  lastRenderedPixelFormat_ = drawable.pixelFormat();
  // Uses the size actually drawn, not the view's present size, so a resize during the draw shows
  // up as a difference next time.
  submittedDrawableSize_ = DrawableSize{static_cast<double>(texture->width()), static_cast<double>(texture->height())};
}

}  // namespace qel::media
