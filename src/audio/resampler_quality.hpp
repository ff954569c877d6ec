// The resampling quality every libswresample context of the audio module is
// built with, in one place so that measurements can build the same.
#pragma once

struct SwrContext;

namespace qel::audio {

// Selects the highest-quality engine libswresample offers here (soxr at its
// highest precision where it was built with it, else its own resampler with
// its longest filter). Call before swr_init. 0 on success, else an AVERROR.
int applyHighestResamplerQuality(SwrContext* context);

// "soxr" or "swr": which engine applyHighestResamplerQuality selects.
const char* highestQualityResamplerEngine();

}  // namespace qel::audio
