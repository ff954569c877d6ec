#include "platform/audio/audio_mixer_stage.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace qel::platform::audio {
namespace {

// Node frames fed to the resampler at a time.
constexpr std::int64_t kResampleChunk = 256;

// The speaker of each of the node's channels; none where the layout gives
// channels no speaker meaning.
std::vector<std::optional<AudioSpeaker>> channelSpeakers(const AudioFormat& format) {
  const auto tag = format.layout ? format.layout->tag : AudioLayoutTag::discrete;
  std::vector<std::optional<AudioSpeaker>> speakers(static_cast<std::size_t>(format.channelCount));
  for (std::size_t c = 0; c < speakers.size(); ++c) speakers[c] = audioSpeaker(tag, static_cast<std::int64_t>(c));
  return speakers;
}

StereoFoldDownGains foldDownGains(const std::optional<AudioSpeaker>& speaker) {
  return speaker ? stereoFoldDownGains(*speaker) : StereoFoldDownGains{};
}

}  // namespace

struct AudioMixerStage::Resampler {
  SwrContext* context = nullptr;
  ~Resampler() { swr_free(&context); }
};

AudioMixerStage::AudioMixerStage() = default;
AudioMixerStage::~AudioMixerStage() = default;

bool AudioMixerStage::prepare(const AudioFormat& nodeFormat, double deviceRate, std::int64_t deviceChannels,
                              std::int64_t maxDeviceFrames) {
  node_ = nodeFormat;
  deviceRate_ = deviceRate;
  deviceChannels_ = deviceChannels;
  resamples_ = std::llround(deviceRate) != std::llround(nodeFormat.sampleRate);
  converts_ = resamples_ || deviceChannels != nodeFormat.channelCount;
  chunkFrames_ = std::max<std::int64_t>(maxDeviceFrames, 64);

  const auto in = nodeFormat.channelCount;
  matrix_.assign(static_cast<std::size_t>(deviceChannels * in), 0.0f);
  const auto speakers = channelSpeakers(nodeFormat);
  const bool allDiscrete =
      std::all_of(speakers.begin(), speakers.end(), [](const auto& speaker) { return !speaker.has_value(); });
  if (deviceChannels >= in || allDiscrete || deviceChannels > 2) {
    // Channels in order; extra device channels stay silent, extra node
    // channels without a fold-down are left out.
    for (std::int64_t c = 0; c < std::min(in, deviceChannels); ++c) matrix_[c * in + c] = 1.0f;
  } else {
    for (std::int64_t c = 0; c < in; ++c) {
      const auto& speaker = speakers[static_cast<std::size_t>(c)];
      const auto [l, r] = foldDownGains(speaker);
      if (deviceChannels == 2) {
        matrix_[0 * in + c] = l;
        matrix_[1 * in + c] = r;
      } else {
        matrix_[c] = (speaker == AudioSpeaker::centre && in == 1) ? 1.0f : 0.5f * (l + r);
      }
    }
  }

  // Node frames per chunk: enough for one device chunk at the node's rate.
  const auto nodeChunk =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(chunkFrames_) * nodeFormat.sampleRate / deviceRate)) + 8;
  nodeSamples_.assign(static_cast<std::size_t>(nodeChunk * in), 0.0f);
  nodePlanes_.resize(static_cast<std::size_t>(in));
  for (std::int64_t c = 0; c < in; ++c) nodePlanes_[c] = nodeSamples_.data() + c * nodeChunk;
  mixedSamples_.assign(static_cast<std::size_t>(nodeChunk * deviceChannels), 0.0f);
  mixedPlanes_.resize(static_cast<std::size_t>(deviceChannels));
  for (std::int64_t c = 0; c < deviceChannels; ++c) mixedPlanes_[c] = mixedSamples_.data() + c * nodeChunk;
  chunkFrames_ = nodeChunk;

  resampler_.reset();
  if (!resamples_) return true;
  resampler_ = std::make_unique<Resampler>();
  AVChannelLayout layout;
  av_channel_layout_default(&layout, static_cast<int>(deviceChannels));
  const int failed = swr_alloc_set_opts2(&resampler_->context, &layout, AV_SAMPLE_FMT_FLT,
                                         static_cast<int>(std::llround(deviceRate)), &layout, AV_SAMPLE_FMT_FLTP,
                                         static_cast<int>(std::llround(nodeFormat.sampleRate)), 0, nullptr);
  av_channel_layout_uninit(&layout);
  if (failed < 0 || swr_init(resampler_->context) < 0) {
    resampler_.reset();
    return false;
  }
  // Room for one callback's worth plus what one chunk can make; the
  // resampler's own buffers are sized by a first conversion of silence (its
  // output kept: a few frames of silence at the stream's start), so the
  // render thread never makes it allocate.
  fifo_.assign(static_cast<std::size_t>((chunkFrames_ + 8 * kResampleChunk) * deviceChannels), 0.0f);
  fifoFrames_ = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(fifo_.data());
  const auto** inPlanes = const_cast<const std::uint8_t**>(reinterpret_cast<std::uint8_t**>(mixedPlanes_.data()));
  const int made = swr_convert(resampler_->context, &out, static_cast<int>(8 * kResampleChunk), inPlanes,
                               static_cast<int>(kResampleChunk));
  fifoFrames_ = std::max(made, 0);
  return true;
}

float AudioMixerStage::gain(std::int64_t to, std::int64_t from) const {
  return matrix_[static_cast<std::size_t>(to * node_.channelCount + from)];
}

void AudioMixerStage::pullAndMix(std::int64_t frames, Duration delay, Pull pull, void* context) noexcept {
  pull(context, nodePlanes_.data(), frames, delay);
  const auto in = node_.channelCount;
  for (std::int64_t to = 0; to < deviceChannels_; ++to) {
    float* out = mixedPlanes_[to];
    std::fill(out, out + frames, 0.0f);
    for (std::int64_t from = 0; from < in; ++from) {
      const float g = matrix_[static_cast<std::size_t>(to * in + from)];
      if (g == 0.0f) continue;
      const float* src = nodePlanes_[from];
      for (std::int64_t i = 0; i < frames; ++i) out[i] += g * src[i];
    }
  }
}

void AudioMixerStage::render(float* interleaved, std::int64_t frames, float volume, Pull pull, void* context) noexcept {
  const auto channels = deviceChannels_;
  std::int64_t produced = 0;
  while (produced < frames) {
    const auto want = std::min(frames - produced, chunkFrames_ - 8);
    std::int64_t got = want;
    if (!resamples_) {
      if (!converts_) {
        pull(context, nodePlanes_.data(), want, Duration::zero());
        for (std::int64_t c = 0; c < channels; ++c) mixedPlanes_[c] = nodePlanes_[c];
      } else {
        pullAndMix(want, Duration::zero(), pull, context);
      }
    } else {
      // Converted output waits in our own queue: chunks of node audio go in,
      // whatever the resampler makes comes out in order.
      while (fifoFrames_ < want) {
        const auto delayNanos = swr_get_delay(resampler_->context, 1'000'000'000);
        pullAndMix(kResampleChunk, Duration(delayNanos), pull, context);
        auto* out = reinterpret_cast<std::uint8_t*>(fifo_.data() + fifoFrames_ * channels);
        const auto room =
            static_cast<int>(fifo_.size() / static_cast<std::size_t>(channels) - static_cast<std::size_t>(fifoFrames_));
        const auto** in = const_cast<const std::uint8_t**>(reinterpret_cast<std::uint8_t**>(mixedPlanes_.data()));
        const int made = swr_convert(resampler_->context, &out, room, in, static_cast<int>(kResampleChunk));
        if (made < 0 || room <= 0) break;
        fifoFrames_ += std::max(made, 0);
      }
      got = std::min(want, fifoFrames_);
      for (std::int64_t i = 0; i < got * channels; ++i) interleaved[produced * channels + i] = fifo_[i] * volume;
      std::copy(fifo_.begin() + got * channels, fifo_.begin() + fifoFrames_ * channels, fifo_.begin());
      fifoFrames_ -= got;
      if (got == 0) {
        std::fill(interleaved + produced * channels, interleaved + frames * channels, 0.0f);
        return;
      }
      produced += got;
      continue;
    }
    for (std::int64_t i = 0; i < got; ++i) {
      for (std::int64_t c = 0; c < channels; ++c) {
        interleaved[(produced + i) * channels + c] = mixedPlanes_[c][i] * volume;
      }
    }
    if (!converts_) {
      for (std::int64_t c = 0; c < channels; ++c) mixedPlanes_[c] = mixedSamples_.data() + c * chunkFrames_;
    }
    produced += got;
  }
}

}  // namespace qel::platform::audio
