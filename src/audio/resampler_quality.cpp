#include "audio/resampler_quality.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace qel::audio {

namespace {

// soxr's finest setting (bits of precision); its own resampler's longest
// filter in taps, with linear interpolation between its phases.
constexpr int kSoxrPrecision = 33;
constexpr int kSwrFilterSize = 256;

// Whether this libswresample was built with soxr: a context that selects it
// only initialises when it was.
bool probeSoxr() {
  SwrContext* context = nullptr;
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  if (swr_alloc_set_opts2(&context, &mono, AV_SAMPLE_FMT_FLT, 48000, &mono, AV_SAMPLE_FMT_FLT, 44100, 0, nullptr) < 0) {
    return false;
  }
  const bool available = av_opt_set(context, "resampler", "soxr", 0) >= 0 && swr_init(context) >= 0;
  swr_free(&context);
  return available;
}

bool soxrAvailable() {
  static const bool available = probeSoxr();
  return available;
}

}  // namespace

int applyHighestResamplerQuality(SwrContext* context) {
  if (soxrAvailable()) {
    const int result = av_opt_set(context, "resampler", "soxr", 0);
    if (result < 0) return result;
    return av_opt_set_double(context, "precision", kSoxrPrecision, 0);
  }
  const int result = av_opt_set_int(context, "filter_size", kSwrFilterSize, 0);
  if (result < 0) return result;
  return av_opt_set_int(context, "linear_interp", 1, 0);
}

const char* highestQualityResamplerEngine() { return soxrAvailable() ? "soxr" : "swr"; }

}  // namespace qel::audio
