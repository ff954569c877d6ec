#include "media/bt2390_image_tone_curve.hpp"

#include <string>

#include "color/gpu/bt2390_tone_map.hpp"

namespace qel::media {

std::shared_ptr<const platform::image::ToneCurve> bt2390ImageToneCurve() {
  static const auto curve = std::make_shared<const platform::image::ToneCurve>(
      platform::image::ToneCurve{[](double nits, double peak) { return color::BT2390ToneMap::toneMap(nits, peak); },
                                 std::string(color::BT2390ToneMap::shaderPath), "qelBT2390ToneMap"});
  return curve;
}

}  // namespace qel::media
