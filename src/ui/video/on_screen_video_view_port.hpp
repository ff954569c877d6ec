// The view port of the on-screen video view. The renderer draws into
// textures of its own share group; the view's GL context, in the same share
// group, draws the presented one as a quad. Nothing is read back.
//
// A drawable goes round a ring of `maximumDrawableCount` slots:
//   free -> rendering (nextDrawable) -> pending (present, with the
//   renderer's fence) -> shown (the GUI thread drew it) -> retiring (a newer
//   one was drawn; the view's own read fence is outstanding) -> free (that
//   fence found signalled after a swap, checked without waiting).
// A drawable dropped without being presented goes back to free; a pending
// one that a newer pending one overtakes before a paint is skipped.
//
// Threads: nextDrawable runs on the drawing loop (no context current) and
// touches no GL; present()/presentAt() run on the renderer's worker with its
// context current (or, with presentsWithTransaction, on the calling thread
// once the work is flushed: the fence is then made on the worker). The
// paint side (takeFrameToPaint, finishPaint, frameSwapped) runs on the GUI
// thread with the view's context current. Settings may be changed from any
// thread. Locks are small and nothing is called under them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/video_view_port.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/runtime/ordered_mutex.hpp"
#include "ui/video/on_screen_presentation_layer.hpp"

namespace qel::ui {

class OnScreenVideoViewPort final : public media::VideoViewPort,
                                    public std::enable_shared_from_this<OnScreenVideoViewPort> {
 public:
  // Asks the GUI thread for a paint: posted (`immediately` false) or, for a
  // present made with presentsWithTransaction, in the same event when the
  // caller is the GUI thread.
  using PaintRequest = std::function<void(bool immediately)>;

  static constexpr int kMaximumDrawables = 3;

  // `queue` is the renderer's command queue: textures are made and freed on
  // its context.
  OnScreenVideoViewPort(std::shared_ptr<platform::gpu::GpuCommandQueue> queue, PaintRequest requestPaint);
  ~OnScreenVideoViewPort() override;

  // ---- media::VideoViewPort ----
  media::DrawableSize drawableSize() const override;
  platform::PresentationPixelFormat colorPixelFormat() const override { return layer_.pixelFormat(); }
  void setColorPixelFormat(platform::PresentationPixelFormat format) override { layer_.setPixelFormat(format); }
  std::optional<platform::ColorSpace> colorSpace() const override { return layer_.colorSpace(); }
  void setColorSpace(std::optional<platform::ColorSpace> space) override { layer_.setColorSpace(std::move(space)); }
  platform::PresentationLayer& layer() override { return layer_; }
  bool framebufferOnly() const override;
  void setFramebufferOnly(bool only) override;
  bool presentsWithTransaction() const override;
  int maximumDrawableCount() const override;
  std::optional<platform::ColorSpace> screenColorSpace() const override { return std::nullopt; }
  std::shared_ptr<media::VideoDrawable> nextDrawable() override;

  // ---- The view's settings (any thread) ----
  OnScreenPresentationLayer& onScreenLayer() { return layer_; }
  // In device pixels.
  void setDrawableSize(media::DrawableSize size);
  void setPresentsWithTransaction(bool transaction);
  // 1 to kMaximumDrawables.
  void setMaximumDrawableCount(int count);
  // Swap interval 1 (true) or 0; the view applies it to its surface.
  void setDisplaySyncEnabled(bool enabled);
  bool displaySyncEnabled() const;
  // How long a refresh of the screen lasts, in seconds: a drawable whose
  // target time falls within the next refresh is due.
  void setRefreshPeriod(double seconds);

  // ---- The paint side (GUI thread, the view's context current) ----
  struct FrameToPaint {
    unsigned texture = 0;
    platform::PresentationPixelFormat pixelFormat = platform::PresentationPixelFormat::bgra8Unorm;
    // A float drawable in an extended linear space: encode with the sRGB
    // curve (clamped) for the 8-bit window.
    bool encodeSrgb = false;
  };
  // The newest due pending drawable becomes the shown one (older pending
  // ones are skipped), its fence waited for on the GPU; otherwise the one
  // shown before. None when nothing was ever presented. Asks for another
  // paint when a pending drawable is not yet due.
  std::optional<FrameToPaint> takeFrameToPaint(double nowHostSeconds);
  // Fences the view's read of the shown drawable.
  void finishPaint();
  // After a swap: runs the presented handlers of drawables shown since the
  // last swap with `swapHostSeconds`, and frees retiring drawables whose
  // read fences have signalled.
  void frameSwapped(double swapHostSeconds);
  // Deletes every fence the port holds (the view's context current): when
  // the view goes.
  void releaseGlObjects();

  // For tests: slots per state.
  struct SlotCounts {
    int free = 0, rendering = 0, pending = 0, shown = 0, retiring = 0;
  };
  SlotCounts slotCounts() const;
  std::uint64_t presentedCount() const;
  std::uint64_t skippedCount() const;

 private:
  friend class OnScreenVideoDrawable;
  enum class SlotState : std::uint8_t { free, rendering, pending, shown, retiring };
  struct Slot {
    SlotState state = SlotState::free;
    std::uint64_t ticket = 0;  // names the drawable handed out, so a stale one cannot act on a reused slot
    std::shared_ptr<platform::gpu::GpuTexture> texture;
    std::uint32_t width = 0, height = 0;
    platform::PresentationPixelFormat format = platform::PresentationPixelFormat::bgra8Unorm;
    void* renderFence = nullptr;  // GLsync from the renderer's context
    std::optional<double> targetTime;
    std::uint64_t presentOrder = 0;
    std::vector<std::function<void(double)>> handlers;
    void* readFence = nullptr;  // GLsync from the view's context
    bool awaitingSwap = false;  // shown since the last swap: handlers run then
  };

  void presented(int slot, std::uint64_t ticket, std::optional<double> targetTime,
                 std::vector<std::function<void(double)>> handlers);
  void abandoned(int slot, std::uint64_t ticket);
  std::shared_ptr<platform::gpu::GpuTexture> makeTexture(platform::PresentationPixelFormat format, std::uint32_t width,
                                                         std::uint32_t height);

  const std::shared_ptr<platform::gpu::GpuCommandQueue> queue_;
  const PaintRequest requestPaint_;
  OnScreenPresentationLayer layer_;

  mutable platform::OrderedMutex mutex_{kOnScreenViewPortDrawables, "on-screen view port drawables"};
  // The following are guarded by mutex_.
  std::array<Slot, kMaximumDrawables> slots_;
  media::DrawableSize size_;
  bool framebufferOnly_ = true;
  bool presentsWithTransaction_ = false;
  bool displaySync_ = true;
  int drawableCount_ = kMaximumDrawables;
  double refreshPeriod_ = 1.0 / 60.0;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t nextPresentOrder_ = 1;
  std::uint64_t presentedCount_ = 0;
  std::uint64_t skippedCount_ = 0;
};

}  // namespace qel::ui
