#include "codecs/aac_decoder_wrapper.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include "codecs/aac_channel_map.hpp"
#include "codecs/aac_libav_channels.hpp"
#include "codecs/audio_specific_config.hpp"
#include "codecs/libav_handles.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using core::AudioEncodingError;

constexpr std::int64_t kLowestRate = 7350;
constexpr std::int64_t kHighestRate = 96000;
// libavcodec's AAC decoder gives at most 2048 frames per unit (with SBR);
// anything past this is not a frame we asked for.
constexpr int kMostFramesPerUnit = 8192;

// Frame by frame, so the output is written in order; the channel count is
// a constant inside each loop, so the compiler unrolls it.
template <std::size_t Channels>
void interleaveFixed(const std::array<const float*, 8>& planes, float* dest, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < Channels; ++c) dest[f * Channels + c] = planes[c][f];
  }
}

void interleavePlanes(const std::array<const float*, 8>& planes, float* dest, std::size_t frames,
                      std::size_t channels) {
  switch (channels) {
    case 1: return interleaveFixed<1>(planes, dest, frames);
    case 2: return interleaveFixed<2>(planes, dest, frames);
    case 3: return interleaveFixed<3>(planes, dest, frames);
    case 4: return interleaveFixed<4>(planes, dest, frames);
    case 5: return interleaveFixed<5>(planes, dest, frames);
    case 6: return interleaveFixed<6>(planes, dest, frames);
    case 7: return interleaveFixed<7>(planes, dest, frames);
    default: return interleaveFixed<8>(planes, dest, frames);
  }
}

}  // namespace

void AACDecoderWrapper::ContextDeleter::operator()(AVCodecContext* context) const { libav::ContextFree{}(context); }
void AACDecoderWrapper::PacketDeleter::operator()(AVPacket* packet) const { libav::PacketFree{}(packet); }
void AACDecoderWrapper::FrameDeleter::operator()(AVFrame* frame) const { libav::FrameFree{}(frame); }

AACDecoderWrapper::~AACDecoderWrapper() = default;

std::expected<std::unique_ptr<AACDecoderWrapper>, AudioEncodingError> AACDecoderWrapper::create(
    std::int64_t sampleRate, std::int64_t channelCount,
    std::optional<std::span<const std::uint8_t>> audioSpecificConfig) {
  std::unique_ptr<AACDecoderWrapper> wrapper(new AACDecoderWrapper());
  wrapper->logger_ = platform::logger("qel.codecs.aac-decoder");

  if (audioSpecificConfig) {
    if (const auto fields = readAudioSpecificConfig(*audioSpecificConfig)) {
      sampleRate = fields->sampleRate;
      if (fields->channelCount) channelCount = *fields->channelCount;
    }
  }
  // Both size the decode buffers here and the meter's windows downstream:
  // only what AAC can carry gets through.
  if (sampleRate < kLowestRate || sampleRate > kHighestRate || channelCount < 1 || channelCount > 8) {
    return std::unexpected(AudioEncodingError::initializationFailed(
        fmt::format("AAC decoder cannot decode {} Hz with {} channels (supported: 7350 to 96000 Hz, 1 to 8 channels)",
                    sampleRate, channelCount)));
  }
  const auto configuration = aacChannelConfigurationFor(channelCount);
  if (!configuration) {
    return std::unexpected(AudioEncodingError::initializationFailed(
        fmt::format("AAC has no channel configuration for {} channels", channelCount)));
  }
  wrapper->sampleRate_ = sampleRate;
  wrapper->channelCount_ = channelCount;
  wrapper->configuration_ = *configuration;

  const auto failed = [](int status) {
    return std::unexpected(
        AudioEncodingError::initializationFailed(fmt::format("AAC AudioConverterNew (decode) failed: {}", status)));
  };
  // Damaged units are answered with counts, not with libavcodec's own
  // report of each one on stderr (as the video decoders do).
  if (av_log_get_level() > AV_LOG_FATAL) av_log_set_level(AV_LOG_FATAL);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return failed(AVERROR_DECODER_NOT_FOUND);
  wrapper->context_.reset(avcodec_alloc_context3(codec));
  wrapper->packet_.reset(av_packet_alloc());
  wrapper->frame_.reset(av_frame_alloc());
  if (!wrapper->context_ || !wrapper->packet_ || !wrapper->frame_) return failed(AVERROR(ENOMEM));

  // The configuration the rate and channels were decided from may be one
  // the decoder reads differently (an unreadable one, or configuration 0):
  // it is opened with one written for exactly those channels. A rate off
  // AAC's table decodes with the nearest table rate's band tables; the
  // samples are labelled with the stream's own rate.
  const auto extradata = decoderAudioSpecificConfig(sampleRate, channelCount);
  AVCodecContext* context = wrapper->context_.get();
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return failed(AVERROR(ENOMEM));
  std::memcpy(context->extradata, extradata.data(), extradata.size());
  context->extradata_size = static_cast<int>(extradata.size());
  context->sample_rate = static_cast<int>(nearestAacTableRate(sampleRate));
  // Configuration 7 read as the standard says (C, Lc, Rc, L, R, Ls, Rs,
  // LFE), not as the side-channel 7.1 some encoders wrote by mistake.
  context->strict_std_compliance = FF_COMPLIANCE_STRICT;
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) return failed(status);

  wrapper->logger_->info("AAC decoder ready: {}ch @ {}Hz", channelCount, sampleRate);
  return wrapper;
}

bool AACDecoderWrapper::appendFrame(const AVFrame& frame, std::vector<std::uint8_t>& out) const {
  const auto speakers = aacSpeakers(configuration_);
  if (frame.format != AV_SAMPLE_FMT_FLTP || frame.sample_rate != nearestAacTableRate(sampleRate_) ||
      frame.ch_layout.nb_channels != static_cast<int>(speakers.size()) || frame.nb_samples < 0 ||
      frame.nb_samples > kMostFramesPerUnit) {
    return false;
  }
  // Each player channel is one speaker's plane, or (quad, 7.1) the sum of
  // two; written in one pass per channel.
  const auto channels = static_cast<std::size_t>(channelCount_);
  std::array<std::array<const float*, 2>, 8> sources{};
  std::array<std::array<float, 2>, 8> gains{};
  std::array<int, 8> terms{};
  for (const auto& route : aacDecodeRoutes(channelCount_)) {
    const int plane = libavPlaneOf(frame.ch_layout, route.speaker, speakers);
    if (plane < 0) return false;
    const auto channel = static_cast<std::size_t>(route.systemChannel);
    if (channel >= sources.size() || terms[channel] >= 2) return false;
    const auto term = static_cast<std::size_t>(terms[channel]++);
    sources[channel][term] = reinterpret_cast<const float*>(frame.extended_data[plane]);
    gains[channel][term] = route.gain;
  }

  const auto frames = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t start = out.size();
  out.resize(start + frames * channels * sizeof(float));
  // Byte storage from the allocator is aligned for floats.
  float* const dest = reinterpret_cast<float*>(out.data() + start);
  const bool reorderOnly =
      std::ranges::all_of(std::span(terms).first(channels), [](int n) { return n == 1; }) &&
      std::ranges::all_of(std::span(gains).first(channels), [](const auto& g) { return g[0] == 1.0f; });
  if (reorderOnly) {
    std::array<const float*, 8> planes{};
    for (std::size_t c = 0; c < channels; ++c) planes[c] = sources[c][0];
    interleavePlanes(planes, dest, frames, channels);
    return true;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const float* a = sources[c][0];
    const float* b = terms[c] == 2 ? sources[c][1] : a;
    const float gainB = terms[c] == 2 ? gains[c][1] : 0.0f;
    for (std::size_t f = 0; f < frames; ++f) dest[f * channels + c] = gains[c][0] * a[f] + gainB * b[f];
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> AACDecoderWrapper::decode(std::span<const std::uint8_t> accessUnit) {
  const std::scoped_lock guard(lock_);
  if (!context_) return std::nullopt;
  ++frameNumber_;
  const auto fail = [this] {
    ++totalErrors_;
    return std::nullopt;
  };
  // An empty packet would ask libavcodec to drain, not to decode.
  if (accessUnit.empty() || accessUnit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
    return fail();
  }

  AVPacket* packet = packet_.get();
  if (av_new_packet(packet, static_cast<int>(accessUnit.size())) < 0) return fail();
  std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
  const int sent = avcodec_send_packet(context_.get(), packet);
  av_packet_unref(packet);
  if (sent < 0) return fail();

  std::vector<std::uint8_t> samples;
  bool intact = true;
  bool produced = false;
  while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
    produced = true;
    intact = appendFrame(*frame_, samples) && intact;
    av_frame_unref(frame_.get());
  }
  if (!produced || !intact) return fail();
  return samples;
}

AACDecoderWrapper::Statistics AACDecoderWrapper::statistics() const {
  const std::scoped_lock guard(lock_);
  return {frameNumber_, totalErrors_};
}

void AACDecoderWrapper::close() {
  const std::scoped_lock guard(lock_);
  context_.reset();
}

}  // namespace qel::codecs
