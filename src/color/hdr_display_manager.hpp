// What the screen offers beyond SDR white (the extended-dynamic-range
// headroom) and how a presentation layer is set up for PQ, HLG or SDR
// output. The on-screen renderer owns one manager: it asks whether EDR is
// active and for the headroom, and configures its layer whenever the
// transfer it presents changes; the video view pushes the headroom it
// measures on its screen.
//
// Headroom is a multiple of SDR white: 1.0 means none. Stored values are
// sanitised (not finite, or below 1, becomes 1). EDR counts as active above
// 1.05, compared in float.
//
// Threads: the renderer and the view's callbacks call from different
// threads. One mutex guards the transfer and the headroom; it is never held
// while logging or while a layer is configured, and a layer is configured on
// the caller's thread. Screen queries may have to hop to the interface
// thread (the on-screen provider does so and waits), so a measurement must
// not run on a thread the interface thread waits on.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "color/color_configuration.hpp"
#include "color/core_video_color_metadata.hpp"
#include "platform/media/presentation_layer.hpp"

namespace qel::color {

// What the colour shaders need to know about the picture and the screen.
struct HDRShaderParameters {
  std::uint32_t transferCode = 2;  // 0 PQ, 1 HLG, 2 SDR
  std::uint32_t matrixCode = 0;    // 0 BT.709, 1 BT.2020, 2 BT.601
  bool isFullRange = false;
  std::uint32_t word = 0;  // the caller's 32-bit value, passed through
  double value = 0;        // the caller's 64-bit value, passed through
  float edrHeadroom = 1.0f;

  friend bool operator==(const HDRShaderParameters&, const HDRShaderParameters&) = default;
};

class HDRDisplayManager {
 public:
  // The main screen, for measurements whose layer is on no screen; no value
  // when there is no screen at all.
  using MainScreen = std::function<std::optional<platform::ScreenDynamicRange>()>;

  // Transfer srgb, headroom 1.0, then one measurement of the main screen.
  // Without a provider there is no screen, so the headroom stays 1.0.
  explicit HDRDisplayManager(MainScreen mainScreen = {});
  HDRDisplayManager(const HDRDisplayManager&) = delete;
  HDRDisplayManager& operator=(const HDRDisplayManager&) = delete;

  float edrHeadroom() const;
  TransferFunction currentTransfer() const;
  bool isEDRActive() const;

  // Measures the layer's screen (or the main screen when the layer is null
  // or on none) and stores the result: the screen's current EDR value, or
  // its potential value when the current one is 1.05 or less and the
  // potential is larger.
  void updateHeadroom(const platform::PresentationLayer* layer);
  // Stores a sanitised headroom; a change is logged at debug level as
  // "EDR headroom updated: <value with two decimals>".
  void setHeadroom(float headroom);

  // Records the transfer, then sets the layer up:
  // - pq: BT.2100 PQ colour space, half-float pixels, EDR on, and HDR10
  //   metadata (optical output scale 100) from the mastering display when
  //   given (codes / 10000 in cd/m²), else from the HDR metadata (black /
  //   10000, peak as is), when black is below peak; otherwise none.
  // - hlg: BT.2100 HLG colour space, half-float pixels, EDR on, HLG metadata.
  // - anything else: sRGB, 8-bit BGRA unless the layer already uses 10-bit
  //   BGR (kept), EDR off, no metadata.
  // The content light level is not passed on.
  void configure(platform::PresentationLayer& layer, TransferFunction transfer,
                 const std::optional<HDRMetadata>& hdrMetadata,
                 const std::optional<MasteringDisplayInfo>& masteringDisplay);

  // The scale the shaders apply for the stored headroom h: hlg gives h (1 up
  // to 1.05); pq gives h × 203 / 10000 capped at 1 (0.0203 up to 1.05), the
  // display's peak on PQ's 10000 cd/m² scale with SDR white at 203 cd/m²;
  // SDR transfers give 1.
  float headroomScale(TransferFunction transfer) const;

  HDRShaderParameters shaderParameters(TransferFunction transfer, MatrixCoefficients matrix, core::SignalRange range,
                                       std::uint32_t word, double value) const;

 private:
  float measure(const platform::PresentationLayer* layer) const;

  const MainScreen mainScreen_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  TransferFunction currentTransfer_ = TransferFunction::srgb;
  float edrHeadroom_ = 1.0f;
};

}  // namespace qel::color
