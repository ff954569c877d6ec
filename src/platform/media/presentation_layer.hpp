// The surface a video view presents pictures on, as the colour code sees it:
// which colour space its pixels are in, the pixel format of its drawables,
// whether values beyond SDR white carry meaning (extended dynamic range),
// the HDR metadata handed to the display's own tone mapping, and the screen
// it is shown on. The on-screen implementation belongs to the video view;
// MemoryPresentationLayer keeps the settings in memory for tests and for
// off-screen rendering.
//
// Thread note: a layer is configured on its user's thread and is not itself
// synchronised; MemoryPresentationLayer is used from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/data/object_identity.hpp"
#include "platform/media/color_space.hpp"

namespace qel::platform {

enum class PresentationPixelFormat : std::uint8_t {
  bgra8Unorm,    // 8-bit BGRA: SDR
  bgr10a2Unorm,  // 10-bit BGR with 2-bit alpha: SDR at higher precision
  rgba16Float,   // half-float RGBA: PQ and HLG output
};

// HDR metadata for the display's tone mapping.
struct PresentationHDRMetadata {
  enum class Kind : std::uint8_t {
    hdr10,  // PQ content with its mastering luminances
    hlg,    // HLG content; the system's own HLG defaults
  };

  Kind kind = Kind::hdr10;
  // hdr10 only: the mastering display's black and peak in cd/m², and the
  // cd/m² that a pixel value of 1.0 stands for.
  float minLuminance = 0;
  float maxLuminance = 0;
  float opticalOutputScale = 0;

  static constexpr PresentationHDRMetadata hdr10(float minLuminance, float maxLuminance, float opticalOutputScale) {
    return {Kind::hdr10, minLuminance, maxLuminance, opticalOutputScale};
  }
  static constexpr PresentationHDRMetadata hlg() { return {Kind::hlg, 0, 0, 0}; }

  friend bool operator==(const PresentationHDRMetadata&, const PresentationHDRMetadata&) = default;
};

// What a screen offers beyond SDR white, as multiples of it (1.0: nothing).
struct ScreenDynamicRange {
  // What the screen can show right now.
  float maximumExtendedDynamicRangeColorComponentValue = 1.0f;
  // What it could show once extended range is engaged (an HDR display in an
  // SDR moment reports 1.0 above and its real headroom here).
  float maximumPotentialExtendedDynamicRangeColorComponentValue = 1.0f;

  friend bool operator==(const ScreenDynamicRange&, const ScreenDynamicRange&) = default;
};

class PresentationLayer {
 public:
  virtual ~PresentationLayer() = default;

  // Names this layer for records that remember it (never an address).
  std::uint64_t identity() const { return identity_.value(); }

  // No value until one is set.
  virtual std::optional<ColorSpace> colorSpace() const = 0;
  virtual void setColorSpace(std::optional<ColorSpace> colorSpace) = 0;

  virtual PresentationPixelFormat pixelFormat() const = 0;
  virtual void setPixelFormat(PresentationPixelFormat pixelFormat) = 0;

  virtual bool wantsExtendedDynamicRangeContent() const = 0;
  virtual void setWantsExtendedDynamicRangeContent(bool wants) = 0;

  // No value: the display tone-maps without metadata.
  virtual std::optional<PresentationHDRMetadata> edrMetadata() const = 0;
  virtual void setEDRMetadata(std::optional<PresentationHDRMetadata> metadata) = 0;

  // The screen the surface is shown on; no value while it is on none.
  virtual std::optional<ScreenDynamicRange> screen() const = 0;

 private:
  ObjectIdentity identity_;
};

class MemoryPresentationLayer final : public PresentationLayer {
 public:
  MemoryPresentationLayer() = default;
  explicit MemoryPresentationLayer(std::optional<ScreenDynamicRange> screen) : screen_(screen) {}

  std::optional<ColorSpace> colorSpace() const override { return colorSpace_; }
  void setColorSpace(std::optional<ColorSpace> colorSpace) override { colorSpace_ = std::move(colorSpace); }

  PresentationPixelFormat pixelFormat() const override { return pixelFormat_; }
  void setPixelFormat(PresentationPixelFormat pixelFormat) override { pixelFormat_ = pixelFormat; }

  bool wantsExtendedDynamicRangeContent() const override { return wantsEDR_; }
  void setWantsExtendedDynamicRangeContent(bool wants) override { wantsEDR_ = wants; }

  std::optional<PresentationHDRMetadata> edrMetadata() const override { return edrMetadata_; }
  void setEDRMetadata(std::optional<PresentationHDRMetadata> metadata) override { edrMetadata_ = metadata; }

  std::optional<ScreenDynamicRange> screen() const override { return screen_; }
  void setScreen(std::optional<ScreenDynamicRange> screen) { screen_ = screen; }

 private:
  std::optional<ColorSpace> colorSpace_;
  PresentationPixelFormat pixelFormat_ = PresentationPixelFormat::bgra8Unorm;
  bool wantsEDR_ = false;
  std::optional<PresentationHDRMetadata> edrMetadata_;
  std::optional<ScreenDynamicRange> screen_;
};

}  // namespace qel::platform
