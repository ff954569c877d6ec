/*
 * Cuts captured audio into fixed blocks and feeds them to libavcodec one at a time. encode()
 * converts each input to float, appends it to the leftover in pcmBuffer_, and hands every full
 * 1024-frame block with its computed time to encodeChunk(), which spreads it over the encoder's
 * planes and collects at most one packet. rebuildConverter() is the one place that opens an
 * encoder; create(), a format change seen by encode() and updateSettings() all go through it.
 * config_ holds the format in use after limits and fallbacks, so the buffer, the encoder and the
 * AudioSpecificConfig must all follow it.
 */
#include "codecs/aac_encoder_wrapper.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "codecs/aac_channel_map.hpp"
#include "codecs/aac_libav_channels.hpp"
#include "codecs/audio_sample_conversion.hpp"
#include "codecs/audio_specific_config.hpp"
#include "codecs/libav_handles.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs {
namespace {

using core::AudioEncodingError;

constexpr std::int64_t kSamplesPerAACFrame = 1024;
constexpr std::int64_t kMostChannels = 6;
// What a refused bitrate is reported with: libavcodec has no status of its
// own for it.
constexpr int kBitrateRefused = AVERROR(EINVAL);

}  // namespace

std::string_view aacStatusName(int status) {
  if (status == AVERROR(EINVAL)) return "ParamErr";
  if (status == AVERROR_PATCHWELCOME || status == AVERROR(ENOSYS) || status == AVERROR(EOPNOTSUPP) ||
      status == AVERROR_ENCODER_NOT_FOUND) {
    return "FormatNotSupported";
  }
  return "?";
}

// The range scales with channels and rate. Stereo at 48,000 Hz accepts 2 × 8000 = 16,000 up to 6 ×
// 48,000 × 2 = 576,000 bit/s, both ends included. A rate or channel count below 1 is refused
// before the arithmetic.
bool AACEncoderWrapper::encoderCanHonour(std::int64_t bitrate, std::int64_t sampleRate, std::int64_t channelCount) {
  if (sampleRate < 1 || channelCount < 1) return false;
  return bitrate >= 8000 * channelCount && bitrate <= 6 * sampleRate * channelCount;
}

// The header only forward-declares the libavcodec types, so the frees are defined here, where the
// libav handles are included.
void AACEncoderWrapper::ContextDeleter::operator()(AVCodecContext* context) const { libav::ContextFree{}(context); }
void AACEncoderWrapper::FrameDeleter::operator()(AVFrame* frame) const { libav::FrameFree{}(frame); }
void AACEncoderWrapper::PacketDeleter::operator()(AVPacket* packet) const { libav::PacketFree{}(packet); }

AACEncoderWrapper::~AACEncoderWrapper() = default;

std::expected<std::unique_ptr<AACEncoderWrapper>, AudioEncodingError> AACEncoderWrapper::create(
    const core::AudioEncodingSettings& settings, BitrateCheck bitrateCheck) {
  std::unique_ptr<AACEncoderWrapper> wrapper(new AACEncoderWrapper());
  wrapper->logger_ = platform::logger("qel.codecs.aac-encoder");
  // An empty std::function tests false, so a caller that passes nothing gets encoderCanHonour;
  // bitrateCheck_ can therefore be called later without a test.
  wrapper->bitrateCheck_ = bitrateCheck ? std::move(bitrateCheck) : BitrateCheck(&encoderCanHonour);
  wrapper->config_ = {settings.sampleRate, core::channelCount(settings.channelLayout), settings.bitrate};
  // Keeps the settings as requested. rebuildConverter() may change config_, and its warning still
  // needs the bitrate that was asked for.
  wrapper->initialSettings_ = settings;
  if (auto built = wrapper->rebuildConverter(); !built) return std::unexpected(built.error());
  return wrapper;
}

std::expected<void, AudioEncodingError> AACEncoderWrapper::rebuildConverter() {
  // The old encoder goes first, so any failure below leaves context_ null and encodeChunk()
  // answers with "No converter". The cached configuration depends on rate and channels, and the
  // sample counter and chunk times belong to the old encoder's timeline; all of them must restart
  // together.
  context_.reset();
  cachedASC_.reset();
  samplesSent_ = 0;
  chunkTimes_.clear();

  const std::int64_t configured = config_.channelCount;
  // Clamps at both ends: 8 channels become 6, and 0 becomes 1.
  const std::int64_t channels = std::clamp<std::int64_t>(configured, 1, kMostChannels);
  if (channels != configured) {
    logger_->warn("AAC channel count {} is not representable in ASC without PCE; encoding as {}ch", configured,
                  channels);
    // Written back because the buffer arithmetic, the plane routing and the AudioSpecificConfig
    // read the count from config_ and must agree with the encoder.
    config_.channelCount = channels;
  }

  const auto failed = [](int status) {
    return std::unexpected(AudioEncodingError::initializationFailed(
        fmt::format("AudioConverterNew failed: {} ({})", status, aacStatusName(status))));
  };
  // Failures are answered with statuses; libavcodec's own reports (and its
  // closing statistics) stay off stderr, as for the video decoders.
  if (av_log_get_level() > AV_LOG_FATAL) av_log_set_level(AV_LOG_FATAL);
  // Looked up by name, since a lookup by codec id could return another AAC encoder that the FFmpeg
  // build includes, with other input formats.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return failed(AVERROR_ENCODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, ContextDeleter> context(avcodec_alloc_context3(codec));
  // The frame and packet shells hold no encoder state, so they are allocated once and survive
  // rebuilds.
  if (!frame_) frame_.reset(av_frame_alloc());
  if (!packet_) packet_.reset(av_packet_alloc());
  if (!context || !frame_ || !packet_) return failed(AVERROR(ENOMEM));
  // Checked before the cast to int below, which would otherwise change a larger rate, and before
  // the rate becomes the denominator of the time base.
  if (config_.sampleRate < 1 || config_.sampleRate > INT32_MAX) return failed(AVERROR(EINVAL));

  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = static_cast<int>(config_.sampleRate);
  // One tick per sample, so samplesSent_ can serve directly as the pts and packet->pts comes back
  // as a sample count.
  context->time_base = AVRational{1, context->sample_rate};
  const AVChannelLayout layout = libavLayoutOf(aacSpeakers(static_cast<int>(channels)));
  if (av_channel_layout_copy(&context->ch_layout, &layout) < 0) return failed(AVERROR(ENOMEM));

  // libavcodec takes the bitrate before it opens; what it cannot honour is
  // refused by our own check, then retried at 64 kbit/s per channel (at
  // most 256 kbit/s).
  if (bitrateCheck_(config_.bitrate, config_.sampleRate, channels)) {
    context->bit_rate = config_.bitrate;
  } else {
    // Three channels fall back to 192,000 bit/s; from four on it is a flat 256,000. The fallback
    // has to pass the same check: mono at 8,000 Hz allows at most 48,000, so 64,000 is refused
    // there too.
    const std::int64_t fallback = configured < 4 ? 64000 * channels : 256000;
    if (bitrateCheck_(fallback, config_.sampleRate, channels)) {
      context->bit_rate = fallback;
      // Recorded so that statistics, packets and later comparisons in updateSettings() see the
      // bitrate really in use.
      config_.bitrate = fallback;
      logger_->warn("AAC bitrate {} rejected; using {}", initialSettings_.bitrate, fallback);
    } else {
      logger_->error("AAC bitrate could not be set (status={}, retry={})", kBitrateRefused, kBitrateRefused);
    }
  }

  if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) return failed(status);
  // Ownership moves only after a successful open; on the failure path above, the local pointer
  // frees the half-built context.
  context_ = std::move(context);
  logger_->info("AAC encoder ready: {}ch @ {}Hz, {}bps", channels, config_.sampleRate, config_.bitrate);
  return {};
}

void AACEncoderWrapper::noteFailure(int status) {
  ++errorCount_;
  // Every failure is counted, but one that repeats the last logged status is not logged again,
  // which keeps a failing stream from flooding the log. Statuses A, A, B, A give three log lines
  // and a count of four.
  if (status != lastLoggedErrorStatus_) {
    logger_->error("AudioConverterFillComplexBuffer failed: {} ({})", status, aacStatusName(status));
    lastLoggedErrorStatus_ = status;
  }
}

AudioEncodeResult AACEncoderWrapper::encode(const core::CapturedAudioSamples& chunk) {
  const auto start = std::chrono::steady_clock::now();
  // Adds the time since entry to the total; called on each exit after the channel check, so failed
  // rebuilds count as well.
  const auto addTime = [&] {
    totalEncodeTime_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  AudioEncodeResult result;
  const std::int64_t inputChannels = chunk.channelCount;
  if (inputChannels < 1) return result;
  const std::int64_t channels = std::clamp<std::int64_t>(inputChannels, 1, kMostChannels);
  const std::int64_t rate = chunk.sampleRate;

  // Compared with the clamped count: an 8-channel source against a 6-channel encoder is no change
  // and does not rebuild on every chunk.
  if (rate != config_.sampleRate || channels != config_.channelCount) {
    logger_->info("AAC input format drift: was {}ch @ {}Hz, now {}ch source -> {}ch AAC @ {}Hz; reconfiguring",
                  config_.channelCount, config_.sampleRate, inputChannels, channels, rate);
    config_.sampleRate = rate;
    config_.channelCount = channels;
    // The leftover is interleaved at the old rate and channel count and cannot be joined to
    // samples of the new format, so it is dropped before the rebuild.
    pcmBuffer_.clear();
    pcmBufferAnchor_.reset();
    if (auto built = rebuildConverter(); !built) {
      result.error = built.error();
      addTime();
      return result;
    }
  }

  const auto samples =
      adaptChannelCount(floatSamplesOf(core::bytesOf(chunk.data), chunk.format), inputChannels, config_.channelCount);

  const auto scale = static_cast<std::int32_t>(std::clamp<std::int64_t>(config_.sampleRate, 1, INT32_MAX));
  // Frames, not floats. They were captured before this chunk, so the buffer's first sample lies
  // that much earlier: 480 leftover frames at 48,000 Hz put the anchor 10 ms before the chunk's
  // timestamp.
  const auto leftover = static_cast<std::int64_t>(pcmBuffer_.size()) / config_.channelCount;
  auto anchor = chunk.timestamp - platform::MediaTime(leftover, scale);
  // With 10 ms left over, a chunk stamped 5 ms would give an anchor of −5 ms. The leftover then
  // cannot belong to this clock, so it is discarded and the chunk's own time is used.
  if (leftover > 0 && anchor < platform::MediaTime::zero()) {
    logger_->info(
        "AAC re-anchor: discontinuous source clock (anchor={}s); flushing {} leftover frames and re-anchoring at {}s",
        anchor.seconds(), leftover, chunk.timestamp.seconds());
    pcmBuffer_.clear();
    anchor = chunk.timestamp;
  }
  pcmBufferAnchor_ = anchor;
  pcmBuffer_.insert(pcmBuffer_.end(), samples.begin(), samples.end());

  const auto chunkSamples = static_cast<std::size_t>(kSamplesPerAACFrame * config_.channelCount);
  std::size_t consumed = 0;
  std::int64_t k = 0;
  // With 600 frames left over and 960 new ones, the 1560 frames yield one block and 536 stay for
  // the next call. consumed advances instead of erasing, because pcm is a view into pcmBuffer_,
  // which must not change while the loop runs.
  while (pcmBuffer_.size() - consumed >= chunkSamples) {
    const auto pcm = std::span<const float>(pcmBuffer_).subspan(consumed, chunkSamples);
    consumed += chunkSamples;
    // Block k starts 1024 × k frames after the anchor. Computing from the anchor each time avoids
    // adding up rounding.
    auto packet = encodeChunk(pcm, anchor + platform::MediaTime(kSamplesPerAACFrame * k, scale));
    ++k;
    // An error here means there is no encoder, so going on is pointless. Failures inside
    // libavcodec come back as an empty optional instead, and the loop continues with the next
    // block.
    if (!packet) {
      result.error = packet.error();
      break;
    }
    if (*packet) result.packets.push_back(std::move(**packet));
  }
  // Erased once for all blocks, including one that failed, so that block is not tried again on the
  // next call.
  pcmBuffer_.erase(pcmBuffer_.begin(), pcmBuffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
  addTime();
  return result;
}

std::expected<std::optional<core::EncodedAudio>, AudioEncodingError> AACEncoderWrapper::encodeChunk(
    std::span<const float> chunk, platform::MediaTime timestamp) {
  if (!context_) return std::unexpected(AudioEncodingError::encodingFailed("No converter"));
  const auto channels = static_cast<std::size_t>(config_.channelCount);
  if (chunk.size() != static_cast<std::size_t>(kSamplesPerAACFrame) * channels) {
    noteFailure(AVERROR(EINVAL));
    return std::nullopt;
  }

  AVFrame* frame = frame_.get();
  // The frame is reused, and unref resets its fields, so format, size and layout are set again for
  // every block. av_frame_get_buffer() needs them to size the planes.
  av_frame_unref(frame);
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->nb_samples = static_cast<int>(kSamplesPerAACFrame);
  frame->sample_rate = context_->sample_rate;
  frame->pts = samplesSent_;
  if (const int status = av_channel_layout_copy(&frame->ch_layout, &context_->ch_layout); status < 0) {
    noteFailure(status);
    return std::nullopt;
  }
  if (const int status = av_frame_get_buffer(frame, 0); status < 0) {
    noteFailure(status);
    return std::nullopt;
  }
  const auto speakers = aacSpeakers(static_cast<int>(config_.channelCount));
  for (int plane = 0; plane < frame->ch_layout.nb_channels; ++plane) {
    // The routes below add into the planes, and fresh buffers are not cleared; a plane that no
    // route reaches stays silent.
    std::memset(frame->extended_data[plane], 0, sizeof(float) * static_cast<std::size_t>(kSamplesPerAACFrame));
  }
  for (const auto& route : aacEncodeRoutes(config_.channelCount)) {
    // Planes are found by speaker because libavcodec's plane order can differ from the player's
    // interleaved order.
    const int plane = libavPlaneOf(frame->ch_layout, route.speaker, speakers);
    auto* dest = reinterpret_cast<float*>(frame->extended_data[plane]);
    for (std::size_t f = 0; f < static_cast<std::size_t>(kSamplesPerAACFrame); ++f) {
      dest[f] += route.gain * chunk[f * channels + static_cast<std::size_t>(route.systemChannel)];
    }
  }

  const int sent = avcodec_send_frame(context_.get(), frame);
  av_frame_unref(frame);
  // A refused block is not entered in chunkTimes_ and does not advance the counter, so the next
  // block takes the same pts and the encoder sees no gap.
  if (sent < 0) {
    noteFailure(sent);
    return std::nullopt;
  }
  chunkTimes_.emplace_back(samplesSent_, timestamp);
  samplesSent_ += kSamplesPerAACFrame;

  AVPacket* packet = packet_.get();
  const int received = avcodec_receive_packet(context_.get(), packet);
  if (received == AVERROR(EAGAIN)) return std::nullopt;  // still priming
  if (received < 0) {
    noteFailure(received);
    return std::nullopt;
  }
  // libavcodec holds the first chunk back and primes with 1024 frames of
  // its own, so a packet holds audio of an earlier chunk than the one that
  // released it. Its presentation counter says which: the packet carries the
  // time of that chunk's first sample, so its sound plays when it was
  // captured. The priming packet holds no programme sample and is not sent.
  const std::int64_t firstSample = packet->pts == AV_NOPTS_VALUE ? chunkTimes_.front().first : packet->pts;
  // Drops blocks that end at or before the packet's first sample. For a packet at 1024, the block
  // at 0 goes since 0 + 1024 ≤ 1024, and the block at 1024 becomes the front. This also keeps the
  // queue short.
  while (!chunkTimes_.empty() && chunkTimes_.front().first + kSamplesPerAACFrame <= firstSample) {
    chunkTimes_.pop_front();
  }
  // The priming packet lands here: with a pts of −1024 it lies before the first block at 0. The
  // next packet, at 0, takes that block's time.
  if (chunkTimes_.empty() || firstSample < chunkTimes_.front().first) {
    av_packet_unref(packet);
    return std::nullopt;
  }
  const auto& [chunkStart, chunkTime] = chunkTimes_.front();
  // The offset inside the block is added, which is zero when packets and blocks line up.
  timestamp = chunkTime + platform::MediaTime(firstSample - chunkStart, static_cast<std::int32_t>(config_.sampleRate));
  auto bytes =
      core::makeSharedBytes(std::span<const std::uint8_t>(packet->data, static_cast<std::size_t>(packet->size)));
  av_packet_unref(packet);
  ++frameNumber_;
  totalBytesEncoded_ += core::byteCount(bytes);
  return core::EncodedAudio(std::move(bytes), std::nullopt, core::AudioFormat::aac, timestamp, frameNumber_,
                            static_cast<double>(kSamplesPerAACFrame) / static_cast<double>(config_.sampleRate),
                            config_.sampleRate, config_.channelCount, config_.bitrate, true);
}

std::vector<std::uint8_t> AACEncoderWrapper::audioSpecificConfig() {
  if (!cachedASC_) {
    // Built from config_, thus from the clamped channel count, and kept until the next rebuild
    // clears it.
    const auto bytes = makeAudioSpecificConfig(config_.sampleRate, config_.channelCount);
    cachedASC_.emplace(bytes.begin(), bytes.end());
  }
  return *cachedASC_;
}

std::expected<void, AudioEncodingError> AACEncoderWrapper::updateSettings(const core::AudioEncodingSettings& settings) {
  const Config previous = config_;
  config_ = {settings.sampleRate, core::channelCount(settings.channelLayout), settings.bitrate};
  initialSettings_ = settings;
  // With rate and channels unchanged, the encoder, its held-back audio and the PCM leftover all
  // stay, so a bitrate change leaves no gap in the sound.
  if (config_.sampleRate == previous.sampleRate && config_.channelCount == previous.channelCount) {
    if (config_.bitrate == previous.bitrate || !context_) return {};
    // The encoder reads its bitrate for every frame, so it changes in place.
    if (bitrateCheck_(config_.bitrate, config_.sampleRate, config_.channelCount)) {
      context_->bit_rate = config_.bitrate;
    } else {
      logger_->warn("AAC bitrate update failed: {}", kBitrateRefused);
    }
    return {};
  }
  // As in encode(), the leftover has the old format and cannot be carried over.
  pcmBuffer_.clear();
  pcmBufferAnchor_.reset();
  return rebuildConverter();
}

core::AudioEncoderStatistics AACEncoderWrapper::statistics() const {
  core::AudioEncoderStatistics stats;
  stats.framesProcessed = frameNumber_;
  stats.bytesEncoded = totalBytesEncoded_;
  // Divided by packets, not calls: time spent on chunks that gave no packet is spread over those
  // that did. Zero until the first packet, which avoids a division by zero.
  stats.averageEncodeTimeMs = frameNumber_ == 0 ? 0 : totalEncodeTime_ / static_cast<double>(frameNumber_) * 1000;
  stats.currentBitrate = config_.bitrate;
  stats.totalEncodeTime = totalEncodeTime_;
  stats.errorCount = errorCount_;
  return stats;
}

// Audio still held by the encoder or in pcmBuffer_ is not flushed out as packets; the counters
// stay readable.
void AACEncoderWrapper::close() { context_.reset(); }

std::int64_t AACEncoderWrapper::bufferedFrames() const {
  return config_.channelCount < 1 ? 0 : static_cast<std::int64_t>(pcmBuffer_.size()) / config_.channelCount;
}

}  // namespace qel::codecs
