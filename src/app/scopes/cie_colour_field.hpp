// The colour field behind the CIE xy diagram: every chromaticity inside the
// spectral locus in its display colour at 40 % brightness, transparent
// outside, and the cache that renders it once per pixel width.
//
// The image does not depend on the display scale, so the cache keys by
// (width, display scale) but renders once per width: every key of one width
// shares that render, and the image is stretched into the plot. Widths are
// 128, 256 or 512 pixels, never the exact plot size, so a process holds at
// most three images. Entries are never removed; a failed render stays
// cached as failed and is not tried again.
//
// Threads: the cache is touched on the interface thread only. A render runs
// on the background loop, touches nothing shared and hands its image back
// through the interface-thread poster; waiters are called there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "color/scopes/video_scope_cie.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::platform {
class RunLoop;
}

namespace qel::app {

class CIEColourField {
 public:
  struct Key {
    int width = 0;  // pixels: 128, 256 or 512
    double displayScale = 1;
    friend bool operator==(const Key&, const Key&) = default;
    struct Hash {
      std::size_t operator()(const Key& key) const;
    };
  };

  // Absent when the render yielded nothing.
  using Image = std::shared_ptr<const platform::Rgba8Image>;
  using Renderer = std::function<std::optional<platform::Rgba8Image>(int width)>;
  // Runs a job on the interface thread, later.
  using InterfacePoster = std::function<void(std::move_only_function<void()>)>;

  // The red, green and blue bytes are round(102 × component): 40 % of full
  // scale, so the trace stays readable over the field.
  static constexpr double kFieldLevel = 102;

  // ⌊width × 0.9 / 0.8⌋ rows, in integers.
  static int heightFor(int width);

  // The key of a plot `plotWidth` points wide on a screen of `displayScale`
  // pixels per point: the smallest width of 128, 256 and 512 that covers
  // the plot's pixels, 512 beyond that; none for a width of 0 or less.
  static std::optional<Key> keyFor(double plotWidth, double displayScale);

  // Premultiplied RGBA of width × heightFor(width) pixels: alpha 255 where
  // the pixel's centre lies inside the closed locus polygon (non-zero
  // winding), 0 with zero colour outside. Row 0 is the top (y = 0.9). None
  // for a width below 1 or an empty locus. Any thread.
  static std::optional<platform::Rgba8Image> render(int width);
  static std::optional<platform::Rgba8Image> render(int width,
                                                    std::span<const color::VideoScopeCIE::Sample> locus);

  // One caller's interest in one key. Dropping it (or abandon()) abandons
  // the wait, never the render.
  class Wait {
   public:
    Wait() = default;
    Wait(Wait&&) noexcept = default;
    Wait& operator=(Wait&&) noexcept = default;
    void abandon() { waiter_.reset(); }
    bool isWaiting() const { return waiter_ != nullptr; }

   private:
    friend class CIEColourField;
    struct Waiter;
    explicit Wait(std::shared_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
    std::shared_ptr<Waiter> waiter_;
  };

  // `background` runs the renders (a SerialQueue in programs, a
  // ManualExecutor in tests); `toInterface` posts their results back.
  CIEColourField(platform::RunLoop& background, InterfacePoster toInterface, Renderer renderer = defaultRenderer());
  ~CIEColourField();
  CIEColourField(const CIEColourField&) = delete;
  CIEColourField& operator=(const CIEColourField&) = delete;

  // Interface thread. Calls `done` on the interface thread with the image of
  // `key` (null when its render failed), at the earliest one hop later, unless
  // the wait was abandoned meanwhile.
  [[nodiscard]] Wait image(Key key, std::function<void(Image)> done);

  // Renders started so far, and keys held.
  std::size_t renderCount() const { return renderCount_; }
  std::size_t keyCount() const { return entries_.size(); }

 private:
  struct Render;
  static Renderer defaultRenderer();
  std::shared_ptr<Render> renderFor(Key key);
  std::shared_ptr<Render> startRender(int width);

  platform::RunLoop& background_;
  InterfacePoster toInterface_;
  Renderer renderer_;
  std::unordered_map<Key, std::shared_ptr<Render>, Key::Hash> entries_;
  std::size_t renderCount_ = 0;
};

// What one CIE view shows of the colour field: the image it last received,
// and its wait for the key it asked for last. A new request abandons the
// previous wait; a wait that fails or is abandoned leaves the image as it
// was.
//
// Threads: the interface thread only.
class CIEColourFieldState {
 public:
  // `changed` is called whenever a new image has been kept.
  CIEColourFieldState(CIEColourField& cache, std::function<void()> changed);

  // Asks for `key` (nothing for none), abandoning the previous wait.
  void request(std::optional<CIEColourField::Key> key);
  // Abandons the wait (the view went off screen); the image stays.
  void abandon();

  const CIEColourField::Image& image() const { return image_; }
  const std::optional<CIEColourField::Key>& requestedKey() const { return requested_; }
  bool isWaiting() const { return wait_.isWaiting(); }

 private:
  CIEColourField& cache_;
  std::function<void()> changed_;
  CIEColourField::Image image_;
  std::optional<CIEColourField::Key> requested_;
  CIEColourField::Wait wait_;
};

}  // namespace qel::app
