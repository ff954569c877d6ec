/*
 * Keeps the screen's headroom and the current transfer behind one mutex, and turns such values
 * into layer settings and shader inputs. A measurement reads the layer's screen or the main one,
 * and setHeadroom cleans the result before storing it, so readers get at least 1. Configuring
 * records the transfer first and then sets up the layer, without touching the headroom. The scale
 * and the shader parameters take the transfer as an argument and do not read the recorded one.
 */
#include "color/hdr_display_manager.hpp"

#include <algorithm>
#include <cmath>

#include "color/color_log.hpp"

namespace qel::color {

namespace {

// EDR counts as engaged above this (a float comparison, as screens report floats).
constexpr float kEDRThreshold = 1.05f;
// The floats nearest 203/10000 and 10000/203: SDR white on PQ's scale, and
// the headroom at which a display reaches PQ's 10000 cd/m².
constexpr float kSDRWhiteOnPQScale = 0.0203f;
constexpr float kPQPeakHeadroom = 49.261086f;

// A name the platform cannot supply falls back to sRGB, so the layer still gets a colour space.
platform::ColorSpace namedSpace(std::string_view name) {
  return platform::ColorSpace::named(name).value_or(platform::ColorSpace::sRGB());
}

}  // namespace

HDRDisplayManager::HDRDisplayManager(MainScreen mainScreen) : mainScreen_(std::move(mainScreen)) {
  // A null layer sends measure straight to the main-screen provider; the other members already
  // hold their defaults here.
  setHeadroom(measure(nullptr));
}

float HDRDisplayManager::edrHeadroom() const {
  const std::lock_guard lock(mutex_);
  return edrHeadroom_;
}

TransferFunction HDRDisplayManager::currentTransfer() const {
  const std::lock_guard lock(mutex_);
  return currentTransfer_;
}

bool HDRDisplayManager::isEDRActive() const { return edrHeadroom() > kEDRThreshold; }

float HDRDisplayManager::measure(const platform::PresentationLayer* layer) const {
  std::optional<platform::ScreenDynamicRange> screen;
  if (layer != nullptr) screen = layer->screen();
  if (!screen && mainScreen_) screen = mainScreen_();
  if (!screen) return 1.0f;
  float headroom = screen->maximumExtendedDynamicRangeColorComponentValue;
  // An HDR screen that has not engaged EDR yet reports its headroom as potential.
  if (headroom <= kEDRThreshold && screen->maximumPotentialExtendedDynamicRangeColorComponentValue > headroom) {
    headroom = screen->maximumPotentialExtendedDynamicRangeColorComponentValue;
  }
  return headroom;
}

void HDRDisplayManager::updateHeadroom(const platform::PresentationLayer* layer) { setHeadroom(measure(layer)); }

void HDRDisplayManager::setHeadroom(float headroom) {
  // NaN has to be replaced before the equality test below: it never equals itself, so it would be
  // stored and logged on every call.
  if (!std::isfinite(headroom) || headroom < 1.0f) headroom = 1.0f;
  {
    const std::lock_guard lock(mutex_);
    if (edrHeadroom_ == headroom) return;
    edrHeadroom_ = headroom;
  }
  colorLogger()->debug("EDR headroom updated: {:.2f}", headroom);
}

void HDRDisplayManager::configure(platform::PresentationLayer& layer, TransferFunction transfer,
                                  const std::optional<HDRMetadata>& hdrMetadata,
                                  const std::optional<MasteringDisplayInfo>& masteringDisplay) {
  {
    const std::lock_guard lock(mutex_);
    currentTransfer_ = transfer;
  }
  switch (transfer) {
    case TransferFunction::pq: {
      layer.setColorSpace(namedSpace(platform::kCGColorSpaceITUR_2100_PQ));
      layer.setPixelFormat(platform::PresentationPixelFormat::rgba16Float);
      layer.setWantsExtendedDynamicRangeContent(true);
      float minLuminance = 0;
      float maxLuminance = 0;
      // The mastering display wins whenever it is present, even if its luminances turn out
      // unusable; the HDR metadata is then not consulted. A peak code of 10000000 becomes 1000
      // cd/m².
      if (masteringDisplay) {
        minLuminance = static_cast<float>(masteringDisplay->minLuminance) / 10000.0f;
        maxLuminance = static_cast<float>(masteringDisplay->maxLuminance) / 10000.0f;
      } else if (hdrMetadata) {
        // Mind the units: the black is in 0.0001 cd/m², the peak in whole cd/m².
        minLuminance = static_cast<float>(hdrMetadata->minDisplayMasteringLuminance) / 10000.0f;
        maxLuminance = static_cast<float>(hdrMetadata->maxDisplayMasteringLuminance);
      }
      // Both values start at 0, so missing metadata fails this test too and clears whatever the
      // layer held from an earlier picture.
      if (minLuminance < maxLuminance) {
        layer.setEDRMetadata(platform::PresentationHDRMetadata::hdr10(minLuminance, maxLuminance, 100.0f));
      } else {
        layer.setEDRMetadata(std::nullopt);
      }
      colorLogger()->info("Configured PQ output (itur_2100_PQ colorspace)");
      return;
    }
    case TransferFunction::hlg:
      layer.setColorSpace(namedSpace(platform::kCGColorSpaceITUR_2100_HLG));
      layer.setPixelFormat(platform::PresentationPixelFormat::rgba16Float);
      layer.setWantsExtendedDynamicRangeContent(true);
      layer.setEDRMetadata(platform::PresentationHDRMetadata::hlg());
      colorLogger()->info("Configured HLG output (itur_2100_HLG colorspace)");
      return;
    // The SDR transfers leave the switch for the shared setup below, which resets each property
    // the HDR branches set.
    case TransferFunction::srgb:
    case TransferFunction::gamma24:
    case TransferFunction::gamma26: break;
  }
  layer.setColorSpace(platform::ColorSpace::sRGB());
  // A 10-bit SDR surface keeps its precision.
  if (layer.pixelFormat() != platform::PresentationPixelFormat::bgr10a2Unorm) {
    layer.setPixelFormat(platform::PresentationPixelFormat::bgra8Unorm);
  }
  layer.setWantsExtendedDynamicRangeContent(false);
  layer.setEDRMetadata(std::nullopt);
  colorLogger()->debug("Configured default SDR output (sRGB colorspace)");
}

float HDRDisplayManager::headroomScale(TransferFunction transfer) const {
  const float headroom = edrHeadroom();
  if (headroom <= 0.0f) return 1.0f;
  switch (transfer) {
    case TransferFunction::hlg: return headroom <= kEDRThreshold ? 1.0f : headroom;
    case TransferFunction::pq:
      // A headroom of 4 gives 4 / 49.261086, about 0.081; from 49.261086 upwards the min holds the
      // result at 1.
      return headroom <= kEDRThreshold ? kSDRWhiteOnPQScale : std::min(headroom, kPQPeakHeadroom) / kPQPeakHeadroom;
    case TransferFunction::srgb:
    case TransferFunction::gamma24:
    case TransferFunction::gamma26: return 1.0f;
  }
  return 1.0f;
}

HDRShaderParameters HDRDisplayManager::shaderParameters(TransferFunction transfer, MatrixCoefficients matrix,
                                                        core::SignalRange range, std::uint32_t word,
                                                        double value) const {
  HDRShaderParameters parameters;
  parameters.transferCode = transfer == TransferFunction::pq ? 0u : transfer == TransferFunction::hlg ? 1u : 2u;
  switch (matrix) {
    case MatrixCoefficients::bt709: parameters.matrixCode = 0; break;
    case MatrixCoefficients::bt2020nc:
    case MatrixCoefficients::bt2020c: parameters.matrixCode = 1; break;
    case MatrixCoefficients::bt601: parameters.matrixCode = 2; break;
  }
  parameters.isFullRange = range == core::SignalRange::full;
  parameters.word = word;
  parameters.value = value;
  // The stored headroom goes out as it is, not as headroomScale's result.
  parameters.edrHeadroom = edrHeadroom();
  return parameters;
}

}  // namespace qel::color
