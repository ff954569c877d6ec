#include "audio/audio_channel_router.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace qel::audio {
namespace {

constexpr int kRouterLimit = AudioChannelRoute::kChannelLimit;
// The nearest 32-bit float to 1/√2.
constexpr float kRouterHalfPower = 0.70710677f;

using Kind = AudioRouteMode::Kind;

float routerSample(float x) { return std::isfinite(x) ? x : 0.0f; }

bool routerMultiplyOverflows(std::size_t a, std::size_t b, std::size_t* product) {
  return __builtin_mul_overflow(a, b, product);
}

// Eight floats per step (the compiler turns the fixed-width inner loop into
// vector multiplies), then the rest one by one. memcpy keeps unaligned byte
// buffers well defined.
void routerScale(std::uint8_t* bytes, std::size_t floatCount, float gain) {
  constexpr std::size_t kStep = 8;
  std::size_t i = 0;
  for (; i + kStep <= floatCount; i += kStep) {
    float lane[kStep];
    std::memcpy(lane, bytes + i * sizeof(float), sizeof lane);
    for (std::size_t k = 0; k < kStep; ++k) lane[k] *= gain;
    std::memcpy(bytes + i * sizeof(float), lane, sizeof lane);
  }
  for (; i < floatCount; ++i) {
    float x;
    std::memcpy(&x, bytes + i * sizeof(float), sizeof x);
    x *= gain;
    std::memcpy(bytes + i * sizeof(float), &x, sizeof x);
  }
}

// The index of the one soloed channel at or above the programme, or -1 when
// none or several are soloed.
int routerSingleAuxiliarySolo(const AudioChannelRoute& route, int programme, int channels) {
  int found = -1;
  for (int k = programme; k < channels; ++k) {
    if (!route.isSoloed(k)) continue;
    if (found >= 0) return -1;
    found = k;
  }
  return found;
}

void routerMix(const float* in, std::size_t frames, int c, int n, const AudioChannelRoute& route, int p, float* out) {
  const auto g = route.effectiveGainArray(c);
  const auto& mode = route.mode;
  switch (mode.kind) {
    case Kind::passthrough:
      for (std::size_t i = 0; i < frames; ++i) {
        const float* x = in + i * static_cast<std::size_t>(c);
        float* y = out + i * static_cast<std::size_t>(n);
        for (int j = 0; j < n; ++j) y[j] = g[j] * routerSample(x[j]);
      }
      return;
    case Kind::stereoPair: {
      int left = mode.startChannel;
      int right = left + 1;
      const int single = routerSingleAuxiliarySolo(route, p, c);
      if (single == left || single == right) left = right = single;
      for (std::size_t i = 0; i < frames; ++i) {
        const float* x = in + i * static_cast<std::size_t>(c);
        out[2 * i] = g[left] * routerSample(x[left]);
        out[2 * i + 1] = g[right] * routerSample(x[right]);
      }
      return;
    }
    case Kind::downmixLoRo: {
      const bool backPair = route.programLayout == AudioProgramLayout::surround71;
      const float h = kRouterHalfPower;
      for (std::size_t i = 0; i < frames; ++i) {
        const float* x = in + i * static_cast<std::size_t>(c);
        const float L = routerSample(x[0]), R = routerSample(x[1]), C = routerSample(x[2]);
        const float Ls = routerSample(x[4]), Rs = routerSample(x[5]);
        // Left to right, each product rounded to float before the sum.
        float lo = g[0] * L;
        lo = lo + (h * g[2]) * C;
        lo = lo + (h * g[4]) * Ls;
        float ro = g[1] * R;
        ro = ro + (h * g[2]) * C;
        ro = ro + (h * g[5]) * Rs;
        if (backPair) {
          lo = lo + (h * g[6]) * routerSample(x[6]);
          ro = ro + (h * g[7]) * routerSample(x[7]);
        }
        out[2 * i] = lo;
        out[2 * i + 1] = ro;
      }
      return;
    }
  }
}

}  // namespace

std::expected<std::size_t, AudioRouteError> AudioChannelRouter::route(std::span<const float> input, int c,
                                                                      const AudioChannelRoute& route,
                                                                      std::span<float> output, int n,
                                                                      std::optional<int> programmeChannelCount) {
  using enum AudioRouteError;
  if (c < 1 || c > kRouterLimit) return std::unexpected(invalidChannelCount);
  const int p = programmeChannelCount.value_or(c);
  if (p < 1 || p > c || n < 1 || n > kRouterLimit) return std::unexpected(invalidChannelCount);
  const std::size_t samples = input.size();
  const auto cs = static_cast<std::size_t>(c);
  if (samples == 0 || samples < cs || samples % cs != 0) return std::unexpected(bufferLengthMismatch);

  const auto& mode = route.mode;
  switch (mode.kind) {
    case Kind::stereoPair: {
      if (n != 2) return std::unexpected(outputChannelMismatch);
      const long long s = mode.startChannel;
      if (s < 0 || s % 2 != 0 || s + 1 >= c) return std::unexpected(invalidPairIndex);
      break;
    }
    case Kind::downmixLoRo: {
      if (n != 2) return std::unexpected(outputChannelMismatch);
      const auto layout = route.programLayout;
      if ((layout == AudioProgramLayout::surround71 && p != 8) ||
          (layout == AudioProgramLayout::surround51 && p != 6) || layout == AudioProgramLayout::discrete) {
        return std::unexpected(layoutMismatch);
      }
      break;
    }
    case Kind::passthrough:
      if (n != p) return std::unexpected(outputChannelMismatch);
      break;
  }

  const std::size_t frames = samples / cs;
  std::size_t outSamples = 0;
  if (routerMultiplyOverflows(frames, static_cast<std::size_t>(n), &outSamples) || outSamples == 0) {
    return std::unexpected(channelCountOverflow);
  }
  if (output.size() < outSamples) return std::unexpected(outputTooShort);
  std::size_t bytes = 0;
  if (routerMultiplyOverflows(samples, sizeof(float), &bytes) ||
      routerMultiplyOverflows(outSamples, sizeof(float), &bytes)) {
    return std::unexpected(channelCountOverflow);
  }
  // Half-open ranges that merely touch do not overlap. std::less gives a
  // total order even for pointers into different objects.
  const std::less<const float*> before;
  const float* inBegin = input.data();
  const float* inEnd = inBegin + samples;
  const float* outBegin = output.data();
  const float* outEnd = outBegin + outSamples;
  if (before(inBegin, outEnd) && before(outBegin, inEnd)) return std::unexpected(overlappingBuffers);

  routerMix(inBegin, frames, c, n, route, p, output.data());
  return frames;
}

std::expected<std::vector<std::uint8_t>, AudioRouteError> AudioChannelRouter::route(
    std::span<const std::uint8_t> block, int c, std::optional<int> programmeChannelCount,
    const AudioChannelRoute& route, float volume, bool muted, bool mutedForReview) {
  using enum AudioRouteError;
  const std::size_t byteCount = block.size();
  if (c < 1 || byteCount % sizeof(float) != 0 || byteCount < sizeof(float)) {
    return std::unexpected(bufferLengthMismatch);
  }
  const std::size_t samples = byteCount / sizeof(float);
  if (samples % static_cast<std::size_t>(c) != 0) return std::unexpected(bufferLengthMismatch);
  const int n = route.mode.kind == Kind::passthrough ? programmeChannelCount.value_or(c) : 2;
  const std::size_t frames = samples / static_cast<std::size_t>(c);
  if (frames < 1 || n < 1 || n > kRouterLimit) return std::unexpected(invalidChannelCount);

  std::size_t outSamples = 0;
  std::size_t outBytes = 0;
  if (routerMultiplyOverflows(frames, static_cast<std::size_t>(n), &outSamples) ||
      routerMultiplyOverflows(outSamples, sizeof(float), &outBytes)) {
    return std::unexpected(channelCountOverflow);
  }
  std::vector<std::uint8_t> output(outBytes, 0);

  // The router reads floats in place; a block that is not float-aligned is
  // copied once so no misaligned load happens.
  std::vector<float> aligned;
  std::span<const float> input;
  if (reinterpret_cast<std::uintptr_t>(block.data()) % alignof(float) == 0) {
    input = {reinterpret_cast<const float*>(block.data()), samples};
  } else {
    aligned.resize(samples);
    std::memcpy(aligned.data(), block.data(), byteCount);
    input = aligned;
  }
  auto written = AudioChannelRouter::route(input, c, route, {reinterpret_cast<float*>(output.data()), outSamples}, n,
                                           programmeChannelCount);
  if (!written) return std::unexpected(written.error());
  output.resize(*written * static_cast<std::size_t>(n) * sizeof(float));

  if (muted || mutedForReview || !std::isfinite(volume) || std::min(volume, 1.0f) <= 0.0f) {
    std::fill(output.begin(), output.end(), std::uint8_t{0});
    return output;
  }
  const float v = std::min(volume, 1.0f);
  if (v != 1.0f) routerScale(output.data(), output.size() / sizeof(float), v);
  return output;
}

std::expected<std::size_t, AudioRouteError> AudioChannelRouter::sampleCount(long long frames, int channels) {
  if (frames <= 0 || channels < 1 || channels > kRouterLimit) {
    return std::unexpected(AudioRouteError::invalidChannelCount);
  }
  std::size_t product = 0;
  if (routerMultiplyOverflows(static_cast<std::size_t>(frames), static_cast<std::size_t>(channels), &product)) {
    return std::unexpected(AudioRouteError::channelCountOverflow);
  }
  return product;
}

void AudioChannelRouter::deinterleave(std::span<const float> interleaved, int k, int f,
                                      std::span<const std::span<float>> destinations) {
  if (k <= 0 || f <= 0) return;
  std::size_t total = 0;
  if (routerMultiplyOverflows(static_cast<std::size_t>(k), static_cast<std::size_t>(f), &total)) return;
  if (interleaved.size() < total || destinations.size() < static_cast<std::size_t>(k)) return;
  for (int j = 0; j < k; ++j) {
    if (destinations[j].size() < static_cast<std::size_t>(f)) return;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(f); ++i) {
    const float* frame = interleaved.data() + i * static_cast<std::size_t>(k);
    for (int j = 0; j < k; ++j) destinations[j][i] = frame[j];
  }
}

void AudioChannelRouter::applyGain(float gain, std::span<std::uint8_t> buffer) {
  routerScale(buffer.data(), buffer.size() / sizeof(float), gain);
}

}  // namespace qel::audio
