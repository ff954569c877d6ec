/*
 * Builds a table of speaker gains and multiplies interleaved float frames by it. A stream's layout
 * name and channel count first become a tag; make() checks that tag and the output count, lets the
 * map fill a zeroed matrix, applies the stereo headroom rules, and only then constructs the
 * object. The matrix keeps one row per input channel throughout, so the map, the stereo rules and
 * apply() must agree on that order. Discrete routing uses no matrix and needs no object.
 */
#include "capture/decklink_audio_mix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qel::capture {

namespace {

using platform::audio::AudioChannelLayoutDescriptor;
using platform::audio::AudioSpeaker;
using platform::audio::audioSpeaker;
using platform::audio::stereoFoldDownGains;

constexpr float kMinus3dB = 0.70710678f;
// -10 dB, 10^(-1/2): the LFE's share of a stereo fold-down.
constexpr float kLFEToStereo = 0.31622776f;
constexpr std::int64_t kLFEChannel = 3;

struct NamedLayout {
  std::int64_t channelCount;
  std::array<std::string_view, 2> names;  // empty entries unused
  AudioChannelLayoutTag tag;
};

// The names must be stored in lower case, because layoutTag lowers only the caller's text before
// comparing. A name counts only together with its channel count: "5.1" on an 8-channel stream
// finds nothing.
constexpr std::array<NamedLayout, 7> kNamedLayouts{{
    {2, {"stereo", "stereo-lr"}, AudioChannelLayoutTag::stereo},
    {3, {"3.0", ""}, AudioChannelLayoutTag::mpeg30A},
    {4, {"quad", "4.0"}, AudioChannelLayoutTag::itu22},
    {5, {"5.0", ""}, AudioChannelLayoutTag::mpeg50A},
    {6, {"5.1", "smpte-5.1-l-r-c-lfe-ls-rs"}, AudioChannelLayoutTag::mpeg51A},
    {7, {"6.1", ""}, AudioChannelLayoutTag::mpeg61A},
    {8, {"7.1", "smpte-7.1-l-r-c-lfe-ls-rs-lrs-rrs"}, AudioChannelLayoutTag::mpeg71C},
}};

// Only ASCII letters change, so the result does not depend on the locale and the bytes of other
// characters pass through.
std::string lowercased(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

DeckLinkOutputError unsupportedLayout() {
  return DeckLinkOutputError::formatMismatch("Unsupported DeckLink speaker layout");
}

bool hasLFEOnChannel3(AudioChannelLayoutTag tag) {
  return tag == AudioChannelLayoutTag::mpeg51A || tag == AudioChannelLayoutTag::mpeg61A ||
         tag == AudioChannelLayoutTag::mpeg71C;
}

// Headroom for a fold-down: the LFE joins at -10 dB, then every gain is
// scaled so that the busiest output channel sums to at most 1. The factor is
// stepped one float below 1/S so that rounding cannot carry a sum above 1.
void applyStereoRules(AudioChannelLayoutTag source, std::int64_t inputChannels, std::vector<float>& gains) {
  // Runs after the map and overwrites whatever it put in the LFE row, which is gains 6 and 7 in a
  // two-output matrix. It must come before the sums below, so that the LFE's share counts towards
  // the headroom.
  if (hasLFEOnChannel3(source)) {
    gains[kLFEChannel * 2 + 0] = kLFEToStereo;
    gains[kLFEChannel * 2 + 1] = kLFEToStereo;
  }
  // Absolute values give the worst case, in which all inputs peak together with signs that add up.
  // Gains of opposite sign therefore cannot cancel out in the sum.
  double largestSum = 0;
  for (std::int64_t o = 0; o < 2; ++o) {
    double sum = 0;
    for (std::int64_t i = 0; i < inputChannels; ++i) sum += std::abs(static_cast<double>(gains[i * 2 + o]));
    largestSum = std::max(largestSum, sum);
  }
  if (largestSum <= 1) return;
  // One factor for both outputs keeps the left/right balance and the proportions between speakers.
  // For example, gains of 1, 0.7071, 0.7071 and 0.3162 on one side sum to 2.7304, so every gain is
  // multiplied by about 0.3662.
  const float k = std::nextafter(static_cast<float>(1.0 / largestSum), 0.0f);
  for (auto& gain : gains) gain *= k;
}

}  // namespace

// Our own downmix and upmix table. Stereo: the fold-down of ITU-R BS.775
// that the speaker engine uses. MPEG 7.1 C: each speaker to its namesake,
// mono to the centre, a centre surround split at -3 dB over the two rear
// surrounds.
bool DeckLinkAudioMix::standardMatrixMixMap(AudioChannelLayoutTag source, AudioChannelLayoutTag output,
                                            std::span<float> gains) {
  const auto in = AudioChannelLayoutDescriptor::fromTag(source);
  const auto out = AudioChannelLayoutDescriptor::fromTag(output);
  if (!in || !out || gains.size() != static_cast<std::size_t>(in->channelCount * out->channelCount)) return false;
  const auto outputs = static_cast<std::size_t>(out->channelCount);
  for (std::int64_t i = 0; i < in->channelCount; ++i) {
    const auto speaker = audioSpeaker(source, i);
    // A false return here can leave earlier rows already filled, so the caller must discard the
    // gains, as make() does.
    if (!speaker) return false;
    const auto row = gains.subspan(static_cast<std::size_t>(i) * outputs, outputs);
    if (output == AudioChannelLayoutTag::stereo) {
      const auto [left, right] = stereoFoldDownGains(*speaker);
      row[0] = left;
      row[1] = right;
    } else if (output == AudioChannelLayoutTag::mpeg71C) {
      // Handled apart from the namesake search below. Two gains of 0.7071 keep the power, since
      // 0.5 + 0.5 = 1.
      if (*speaker == AudioSpeaker::centreSurround) {
        row[6] = kMinus3dB;
        row[7] = kMinus3dB;
        continue;
      }
      // Writes only the matching gain and relies on the caller's zeros for the rest of the row.
      for (std::size_t o = 0; o < outputs; ++o) {
        if (audioSpeaker(output, static_cast<std::int64_t>(o)) == speaker) row[o] = 1;
      }
    } else {
      return false;
    }
  }
  return true;
}

std::optional<AudioChannelLayoutTag> DeckLinkAudioMix::layoutTag(std::optional<std::string_view> named,
                                                                 std::int64_t channelCount) {
  if (channelCount == 1) return AudioChannelLayoutTag::mono;
  if (!named) return std::nullopt;
  const auto name = lowercased(*named);
  for (const auto& layout : kNamedLayouts) {
    if (layout.channelCount != channelCount) continue;
    if (std::ranges::any_of(layout.names, [&](std::string_view n) { return !n.empty() && n == name; })) {
      return layout.tag;
    }
  }
  return std::nullopt;
}

std::expected<DeckLinkAudioMix, DeckLinkOutputError> DeckLinkAudioMix::make(AudioChannelLayoutTag sourceLayout,
                                                                            std::int64_t outputChannels,
                                                                            MatrixMixMap map) {
  const auto source = AudioChannelLayoutDescriptor::fromTag(sourceLayout);
  if (!source) return std::unexpected(unsupportedLayout());
  // Every count but 2 is tried as 7.1, and the check below then rejects those that are not 8: a
  // request for 6 outputs fails because the descriptor has 8 channels.
  const auto outputTag = outputChannels == 2 ? AudioChannelLayoutTag::stereo : AudioChannelLayoutTag::mpeg71C;
  const auto output = AudioChannelLayoutDescriptor::fromTag(outputTag);
  if (!output || output->channelCount != outputChannels) return std::unexpected(unsupportedLayout());

  const auto inputChannels = source->channelCount;
  std::vector<float> gains(static_cast<std::size_t>(inputChannels * outputChannels), 0.0f);
  if (map == nullptr || !map(sourceLayout, outputTag, gains)) {
    return std::unexpected(DeckLinkOutputError::formatMismatch(
        fmt::format("No DeckLink speaker mix for {} to {} channels", inputChannels, outputChannels)));
  }
  if (outputChannels == 2) applyStereoRules(sourceLayout, inputChannels, gains);
  return DeckLinkAudioMix(sourceLayout, inputChannels, outputChannels, std::move(gains));
}

DeckLinkAudioMix::DeckLinkAudioMix(AudioChannelLayoutTag sourceLayout, std::int64_t inputChannels,
                                   std::int64_t outputChannels, std::vector<float> coefficients)
    : sourceLayout_(sourceLayout),
      inputChannels_(inputChannels),
      outputChannels_(outputChannels),
      coefficients_(std::move(coefficients)) {}

std::int64_t DeckLinkAudioMix::apply(std::span<const float> input, std::span<float> output) const {
  const auto in = static_cast<std::size_t>(inputChannels_);
  const auto out = static_cast<std::size_t>(outputChannels_);
  // Counts whole frames only. With 6 inputs and 2 outputs, 12 input samples and room for 6 output
  // samples give min(2, 3) = 2 frames; the rest of the output is left untouched.
  const std::size_t frames = std::min(input.size() / in, output.size() / out);
  const float* gains = coefficients_.data();
  for (std::size_t f = 0; f < frames; ++f) {
    const float* source = input.data() + f * in;
    float* target = output.data() + f * out;
    // The loop below accumulates, so the frame must start at zero. Input and output must not
    // overlap, because this clears the target before the source is read.
    std::fill_n(target, out, 0.0f);
    for (std::size_t i = 0; i < in; ++i) {
      const float sample = source[i];
      const float* row = gains + i * out;
      for (std::size_t o = 0; o < out; ++o) target[o] += sample * row[o];
    }
  }
  return static_cast<std::int64_t>(frames);
}

std::int64_t DeckLinkAudioMix::routeDiscretely(std::span<const float> input, std::int64_t inputChannels,
                                               std::span<float> output, std::int64_t outputChannels) {
  // Keeps the divisions below from dividing by zero and a negative count from turning into a huge
  // unsigned one.
  if (inputChannels < 1 || outputChannels < 1) return 0;
  const auto in = static_cast<std::size_t>(inputChannels);
  const auto out = static_cast<std::size_t>(outputChannels);
  const std::size_t frames = std::min(input.size() / in, output.size() / out);
  // Surplus inputs are dropped, not mixed in: 8 channels into 2 keep only the first two, while 2
  // into 8 leave outputs 2 to 7 silent.
  const std::size_t copied = std::min(in, out);
  for (std::size_t f = 0; f < frames; ++f) {
    float* target = output.data() + f * out;
    std::copy_n(input.data() + f * in, copied, target);
    std::fill(target + copied, target + out, 0.0f);
  }
  return static_cast<std::int64_t>(frames);
}

}  // namespace qel::capture
