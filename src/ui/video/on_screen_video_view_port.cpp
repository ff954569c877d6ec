/*
 * Hands textures to the renderer and gives the newest due one to the view's paint, with GL fences
 * ordering the two contexts' work. A drawable carries a slot index and a ticket; presenting it
 * parks a fence and handlers in the slot, a paint picks the slot up, and the swap after it runs
 * the handlers and recycles replaced slots. Slot state is guarded by mutex_, which is released
 * before GL waits, queue calls and callbacks. For each paint the order is takeFrameToPaint, the
 * draw, finishPaint, then frameSwapped after the swap.
 */
#include "ui/video/on_screen_video_view_port.hpp"

#include <epoxy/gl.h>

#include <algorithm>
#include <mutex>

#include "platform/gpu/gpu_texture_format.hpp"

namespace qel::ui {

namespace p = platform;
namespace gpu = platform::gpu;

namespace {

// A fence after the work flushed so far on the current context; the flush
// sends it on its way, so another context may wait for it.
void* fenceAndFlush() {
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  return fence;
}

bool fenceSignalled(void* fence) {
  // With a zero timeout this only polls. No flush flag is needed, because fenceAndFlush has
  // already flushed the fence.
  const GLenum state = glClientWaitSync(static_cast<GLsync>(fence), 0, 0);
  // A failed wait counts as signalled, so a bad fence cannot hold its slot in retiring for good;
  // only an expired timeout means the GPU is still busy.
  return state == GL_ALREADY_SIGNALED || state == GL_CONDITION_SATISFIED || state == GL_WAIT_FAILED;
}

void deleteFence(void* fence) {
  if (fence != nullptr) glDeleteSync(static_cast<GLsync>(fence));
}

}  // namespace

// ---- The drawable -----------------------------------------------------------

class OnScreenVideoDrawable final : public media::OncePresentedDrawable {
 public:
  OnScreenVideoDrawable(std::weak_ptr<OnScreenVideoViewPort> port, int slot, std::uint64_t ticket,
                        std::shared_ptr<gpu::GpuTexture> texture, p::PresentationPixelFormat format)
      : OncePresentedDrawable(std::move(texture), format), port_(std::move(port)), slot_(slot), ticket_(ticket) {}

  // Runs when the last reference goes. An unpresented drawable gives its slot back here, or the
  // ring would lose that slot.
  ~OnScreenVideoDrawable() override {
    if (wasPresented()) return;
    if (auto port = port_.lock()) port->abandoned(slot_, ticket_);
  }

 private:
  void presented(std::optional<double> target, std::vector<PresentedHandler> handlers) override {
    // When the port is already gone, nothing is queued and the handlers are dropped without
    // running.
    if (auto port = port_.lock()) port->presented(slot_, ticket_, target, std::move(handlers));
  }

  // Weak, so a drawable the renderer still holds does not keep the port alive.
  const std::weak_ptr<OnScreenVideoViewPort> port_;
  const int slot_;
  const std::uint64_t ticket_;
};

// ---- The port ---------------------------------------------------------------

OnScreenVideoViewPort::OnScreenVideoViewPort(std::shared_ptr<gpu::GpuCommandQueue> queue, PaintRequest requestPaint)
    : queue_(std::move(queue)), requestPaint_(std::move(requestPaint)) {
  // Gives screen() a default value to return until the GUI thread sets the real range.
  layer_.setScreen(p::ScreenDynamicRange{});
}

// Textures go back to the queue's context through their deleters; fences
// left here (a view that never released them) are the GL driver's to
// reclaim with the share group.
OnScreenVideoViewPort::~OnScreenVideoViewPort() = default;

media::DrawableSize OnScreenVideoViewPort::drawableSize() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void OnScreenVideoViewPort::setDrawableSize(media::DrawableSize size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

bool OnScreenVideoViewPort::framebufferOnly() const {
  std::lock_guard lock(mutex_);
  return framebufferOnly_;
}

void OnScreenVideoViewPort::setFramebufferOnly(bool only) {
  std::lock_guard lock(mutex_);
  framebufferOnly_ = only;
}

bool OnScreenVideoViewPort::presentsWithTransaction() const {
  std::lock_guard lock(mutex_);
  return presentsWithTransaction_;
}

void OnScreenVideoViewPort::setPresentsWithTransaction(bool transaction) {
  std::lock_guard lock(mutex_);
  presentsWithTransaction_ = transaction;
}

int OnScreenVideoViewPort::maximumDrawableCount() const {
  std::lock_guard lock(mutex_);
  return drawableCount_;
}

void OnScreenVideoViewPort::setMaximumDrawableCount(int count) {
  std::lock_guard lock(mutex_);
  // A count of 0 becomes 1 and 5 becomes 3. Lowering it only stops nextDrawable from choosing the
  // higher slots; the paint side still walks the whole array, so pictures already in them can be
  // shown and retired.
  drawableCount_ = std::clamp(count, 1, kMaximumDrawables);
}

void OnScreenVideoViewPort::setDisplaySyncEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  displaySync_ = enabled;
}

bool OnScreenVideoViewPort::displaySyncEnabled() const {
  std::lock_guard lock(mutex_);
  return displaySync_;
}

void OnScreenVideoViewPort::setRefreshPeriod(double seconds) {
  // Written as a negation so that NaN is refused along with zero and negative values; the former
  // period then stays.
  if (!(seconds > 0)) return;
  std::lock_guard lock(mutex_);
  refreshPeriod_ = seconds;
}

// Claims the first free slot and returns a drawable for it, or null when the size is under one
// pixel, no slot is free or the texture cannot be made. It does not wait for a slot.
std::shared_ptr<media::VideoDrawable> OnScreenVideoViewPort::nextDrawable() {
  // Read before mutex_ is taken, since the layer has a lock of its own.
  const auto format = colorPixelFormat();
  int chosen = -1;
  std::uint64_t ticket = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<gpu::GpuTexture> texture;
  {
    std::lock_guard lock(mutex_);
    if (size_.width < 1 || size_.height < 1) return nullptr;
    // The fraction is cut off: 853 points at a ratio of 1.5 are 1279.5 pixels and give a texture
    // 1279 wide.
    width = static_cast<std::uint32_t>(size_.width);
    height = static_cast<std::uint32_t>(size_.height);
    for (int i = 0; i < drawableCount_; ++i) {
      if (slots_[static_cast<std::size_t>(i)].state == SlotState::free) {
        chosen = i;
        break;
      }
    }
    if (chosen < 0) return nullptr;  // cannot draw now
    auto& slot = slots_[static_cast<std::size_t>(chosen)];
    // Claimed before the lock is dropped, so a second caller cannot choose the same slot while the
    // texture is being made.
    slot.state = SlotState::rendering;
    // The new ticket also disarms any older drawable that still names this slot.
    slot.ticket = ticket = nextTicket_++;
    // A texture is reused only when size and format both match; after a resize each slot gets a
    // new one the next time it is handed out.
    if (slot.texture && slot.width == width && slot.height == height && slot.format == format) texture = slot.texture;
  }
  // makeTexture waits for the queue's worker, and that worker may itself be waiting for mutex_ in
  // presented(). Holding the lock across the call could deadlock the two.
  if (!texture) {
    // Made on the renderer's queue, outside the lock.
    texture = makeTexture(format, width, height);
    std::lock_guard lock(mutex_);
    auto& slot = slots_[static_cast<std::size_t>(chosen)];
    if (!texture) {
      if (slot.ticket == ticket) slot.state = SlotState::free;
      return nullptr;
    }
    if (slot.ticket == ticket) {
      slot.texture = texture;
      slot.width = width;
      slot.height = height;
      slot.format = format;
    }
  }
  // weak_from_this needs the port to be owned by a shared_ptr; otherwise the drawable's weak
  // pointer is empty and neither presenting nor dropping it reaches the slot.
  return std::make_shared<OnScreenVideoDrawable>(weak_from_this(), chosen, ticket, std::move(texture), format);
}

std::shared_ptr<gpu::GpuTexture> OnScreenVideoViewPort::makeTexture(p::PresentationPixelFormat format,
                                                                    std::uint32_t width, std::uint32_t height) {
  auto made = queue_->sync([&]() -> std::expected<gpu::GpuTexture, gpu::GpuError> {
    return gpu::GpuTexture::create(media::drawableTextureFormat(format), width, height);
  });
  if (!made) return nullptr;
  // GL names go with their context: freed on the queue's context thread
  // whoever drops the texture last.
  return std::shared_ptr<gpu::GpuTexture>(new gpu::GpuTexture(std::move(*made)), [queue = queue_](gpu::GpuTexture* t) {
    // The untyped pointer still deletes a GpuTexture, because shared_ptr remembers the type it was
    // built from. The captured queue stays alive as long as the texture does.
    queue->releaseOnContext(std::shared_ptr<const void>(t));
  });
}

// Moves a slot from rendering to pending with all that the paint side needs, then asks for a
// paint. The fence is made before the lock is taken, as making it may mean waiting for the worker.
void OnScreenVideoViewPort::presented(int slotIndex, std::uint64_t ticket, std::optional<double> targetTime,
                                      std::vector<std::function<void(double)>> handlers) {
  // The renderer's worker has its context current here; a present made on
  // another thread (with a transaction) asks the worker for the fence,
  // which follows the work already flushed there.
  void* fence = queue_->isContextThread() ? fenceAndFlush() : queue_->sync([] { return fenceAndFlush(); });
  bool immediately = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[static_cast<std::size_t>(slotIndex)];
    // A drawable whose slot was taken back (the view went) keeps its fence
    // for deletion below.
    if (slot.ticket == ticket && slot.state == SlotState::rendering) {
      slot.state = SlotState::pending;
      // Emptying the local variable marks the fence as owned by the slot, so the clean-up below
      // leaves it alone.
      slot.renderFence = std::exchange(fence, nullptr);
      slot.targetTime = targetTime;
      // Counted apart from the ticket, because drawables may be presented in another order than
      // they were handed out.
      slot.presentOrder = nextPresentOrder_++;
      slot.handlers = std::move(handlers);
      immediately = presentsWithTransaction_;
    }
  }
  if (fence != nullptr) {
    if (queue_->isContextThread()) {
      deleteFence(fence);
    } else {
      queue_->sync([fence] { deleteFence(fence); });
    }
  }
  // Called with mutex_ released: an immediate request can repaint inside this call, and that paint
  // locks mutex_ in takeFrameToPaint.
  if (requestPaint_) requestPaint_(immediately);
}

void OnScreenVideoViewPort::abandoned(int slotIndex, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto& slot = slots_[static_cast<std::size_t>(slotIndex)];
  // The ticket and state must both match, so a late drop cannot free a slot that has since been
  // handed out again.
  if (slot.ticket == ticket && slot.state == SlotState::rendering) slot.state = SlotState::free;
}

// Chooses the frame under the lock, collects the fences, and does the GL work on them after
// unlocking.
std::optional<OnScreenVideoViewPort::FrameToPaint> OnScreenVideoViewPort::takeFrameToPaint(double nowHostSeconds) {
  std::vector<void*> skippedFences;
  void* waitFor = nullptr;
  bool moreLater = false;
  std::optional<FrameToPaint> frame;
  const auto colourSpace = layer_.colorSpace();
  {
    std::lock_guard lock(mutex_);
    // The picture composed now reaches the screen at the next refresh.
    const double dueBy = nowHostSeconds + refreshPeriod_;
    Slot* newest = nullptr;
    for (auto& slot : slots_) {
      if (slot.state != SlotState::pending) continue;
      // With now at 10.000 s and a period of 1/60 s, dueBy is about 10.017: a target of 10.010 is
      // due and 10.030 has to wait. A drawable without a target is due at once.
      if (slot.targetTime && *slot.targetTime > dueBy) {
        moreLater = true;
        continue;
      }
      if (newest == nullptr || slot.presentOrder > newest->presentOrder) newest = &slot;
    }
    if (newest != nullptr) {
      for (auto& slot : slots_) {
        if (&slot == newest) continue;
        // Present order decides here, not the target time. If 5 and 6 are due and 7 is not, 6 is
        // shown, 5 is skipped and 7 stays pending.
        if (slot.state == SlotState::pending && slot.presentOrder < newest->presentOrder) {
          // Overtaken before it was shown: skipped, its handlers never run.
          skippedFences.push_back(std::exchange(slot.renderFence, nullptr));
          slot.handlers.clear();
          slot.state = SlotState::free;
          ++skippedCount_;
        } else if (slot.state == SlotState::shown) {
          // Not free yet: the GPU may still be sampling this texture for an earlier paint.
          slot.state = SlotState::retiring;
        }
      }
      waitFor = std::exchange(newest->renderFence, nullptr);
      newest->state = SlotState::shown;
      // Tells the next frameSwapped to run this slot's handlers. A plain repaint of the same
      // picture does not set it again, so they run once.
      newest->awaitingSwap = true;
    }
    // Runs even when nothing new was due, so a repaint after an expose or resize finds the last
    // picture again. At most one slot is shown at a time.
    for (const auto& slot : slots_) {
      if (slot.state == SlotState::shown && slot.texture) {
        const bool extendedLinear =
            colourSpace && colourSpace->extendedRange && colourSpace->transfer == p::ColorSpaceTransfer::linear;
        // Only the GL name is passed on. The slot keeps the texture alive, as nextDrawable
        // replaces textures only in slots that were free.
        frame = FrameToPaint{slot.texture->name(), slot.format,
                             slot.format == p::PresentationPixelFormat::rgba16Float && extendedLinear};
      }
    }
  }
  if (waitFor != nullptr) {
    // This makes the GPU wait, not the GUI thread, so the renderer's drawing is complete before
    // the quad samples it. The fence may be deleted straight after, since GL keeps it until
    // pending waits are done.
    glWaitSync(static_cast<GLsync>(waitFor), 0, GL_TIMEOUT_IGNORED);
    deleteFence(waitFor);
  }
  for (void* fence : skippedFences) deleteFence(fence);
  // Asks for a posted paint, never an immediate one, since this already runs inside a paint.
  if (moreLater && requestPaint_) requestPaint_(false);
  return frame;
}

// Must follow the draw calls in the same context, so that the fence covers the view's read of the
// texture.
void OnScreenVideoViewPort::finishPaint() {
  void* fence = fenceAndFlush();
  void* replaced = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto shown = std::ranges::find_if(slots_, [](const Slot& s) { return s.state == SlotState::shown; });
    if (shown == slots_.end()) {
      // No slot is shown, so the new fence guards nothing and is deleted itself.
      replaced = fence;
    } else {
      // When one picture is painted several times the latest fence is enough: it signals only
      // after the earlier reads in this context.
      replaced = std::exchange(shown->readFence, fence);
    }
  }
  deleteFence(replaced);
}

// Works in two locked steps with the fence polling between them. The handlers run last and
// unlocked, so one may call back into the port.
void OnScreenVideoViewPort::frameSwapped(double swapHostSeconds) {
  std::vector<std::function<void(double)>> handlers;
  std::vector<std::pair<std::size_t, void*>> retiring;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto& slot = slots_[i];
      // Tested apart from the state: a slot shown and then replaced by a second paint before the
      // swap is already retiring, yet its handlers still run.
      if (slot.awaitingSwap) {
        slot.awaitingSwap = false;
        ++presentedCount_;
        for (auto& handler : slot.handlers) handlers.push_back(std::move(handler));
        slot.handlers.clear();
      }
      if (slot.state == SlotState::retiring) retiring.emplace_back(i, slot.readFence);
    }
  }
  std::vector<std::size_t> freed;
  for (const auto& [index, fence] : retiring) {
    // A retiring slot without a read fence has nothing to wait for. One whose fence is still
    // unsignalled is looked at again after the next swap.
    if (fence == nullptr || fenceSignalled(fence)) freed.push_back(index);
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t index : freed) {
      auto& slot = slots_[index];
      // The lock was released during polling, so the state is checked again before the slot is
      // freed.
      if (slot.state != SlotState::retiring) continue;
      deleteFence(std::exchange(slot.readFence, nullptr));
      slot.state = SlotState::free;
    }
  }
  // Presented time: the swap as the GUI thread saw it, not the scan-out
  // (which X11 does not report).
  for (auto& handler : handlers) handler(swapHostSeconds);
}

// Needs a current context. Fences are swapped for null, so a second call finds nothing to delete.
// Textures stay in their slots.
void OnScreenVideoViewPort::releaseGlObjects() {
  std::vector<void*> fences;
  {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
      fences.push_back(std::exchange(slot.renderFence, nullptr));
      fences.push_back(std::exchange(slot.readFence, nullptr));
      // A pending picture cannot be shown without its render fence, so it is dropped and its
      // handlers never run. A retiring slot keeps its state and is freed at the next swap, as a
      // null fence counts as done.
      if (slot.state == SlotState::pending) slot.state = SlotState::free;
      slot.handlers.clear();
    }
  }
  for (void* fence : fences) deleteFence(fence);
}

OnScreenVideoViewPort::SlotCounts OnScreenVideoViewPort::slotCounts() const {
  SlotCounts counts;
  std::lock_guard lock(mutex_);
  // Covers only the slots in use, so the counts add up to drawableCount_.
  for (int i = 0; i < drawableCount_; ++i) {
    switch (slots_[static_cast<std::size_t>(i)].state) {
      case SlotState::free: ++counts.free; break;
      case SlotState::rendering: ++counts.rendering; break;
      case SlotState::pending: ++counts.pending; break;
      case SlotState::shown: ++counts.shown; break;
      case SlotState::retiring: ++counts.retiring; break;
    }
  }
  return counts;
}

std::uint64_t OnScreenVideoViewPort::presentedCount() const {
  std::lock_guard lock(mutex_);
  return presentedCount_;
}

std::uint64_t OnScreenVideoViewPort::skippedCount() const {
  std::lock_guard lock(mutex_);
  return skippedCount_;
}

}  // namespace qel::ui
