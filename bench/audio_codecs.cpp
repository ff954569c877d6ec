// The Opus and AAC wrappers against bare loops of the libraries they wrap,
// over the same coded material, measured in the same run:
//   - Opus decoding of 60 s of 48 kHz stereo at 128 kbit/s (opus_decode_float
//     packet by packet) and of a 16-channel programme (two multistream
//     decoders, primary and stems);
//   - Opus encoding of 60 s of 48 kHz stereo at 128 kbit/s with the wrapper's
//     controls (opus_encode_float frame by frame; the wrapper is fed 1024-frame
//     capture chunks);
//   - AAC decoding of 60 s of 48 kHz 5.1 (libavcodec's send/receive loop).
// The wrappers add buffers, copies, channel reordering and mapping, and
// timestamps; the coding itself is the same. Material is made before any
// timing; each figure is the best of several repetitions.
//
// Ends with:
//   ratio opus-decode: <bare time ÷ ours, stereo> (goal >= 0.9)
//   ratio opus-decode-programme: <bare time ÷ ours, 16 channels> (goal >= 0.9)
//   ratio opus-encode: <bare time ÷ ours> (goal >= 0.9)
//   ratio aac-decode: <bare time ÷ ours, 5.1> (goal >= 0.9)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opus.h>
#include <opus_multistream.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "bench_support.hpp"
#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/aac_encoder_wrapper.hpp"
#include "codecs/opus_decoder_wrapper.hpp"
#include "codecs/opus_encoder_wrapper.hpp"
#include "codecs/opus_programme_decoder.hpp"

namespace {

using namespace qel;

constexpr std::int64_t kRate = 48000;
// At 48 kHz this makes 2,880,000 frames per channel. That divides exactly into 3000 Opus frames of
// 960, so the bare encoding loop leaves no remainder.
constexpr std::int64_t kSeconds = 60;
constexpr int kRepetitions = 5;
// Each repetition runs at least this long: best of five short runs, so that
// the program ends within a minute on two cores (a run of the programme
// material takes over a second on its own).
constexpr double kMinSeconds = 0.2;

// Tones with a little noise, so the coders have work in every band.
std::vector<float> programmeAudio(std::int64_t channels) {
  // Samples are interleaved, and the size counts floats: 2 × 48000 × 60 = 5,760,000 for stereo and
  // 23,040,000 (about 92 MB) for eight channels.
  std::vector<float> pcm(static_cast<std::size_t>(channels * kRate * kSeconds));
  // A fixed seed gives both sides of a ratio, and repeated runs of one build, the same samples to
  // code.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
  for (std::int64_t f = 0; f < kRate * kSeconds; ++f) {
    for (std::int64_t c = 0; c < channels; ++c) {
      // Channel c carries a tone of 220 + 110c Hz, so channel 0 has 220 Hz and channel 7 has 990
      // Hz. The product is already a double when it is divided by kRate, so no fraction is lost to
      // integer division.
      const double phase = 2 * M_PI * (220.0 + 110.0 * static_cast<double>(c)) * static_cast<double>(f) / kRate;
      // The sum stays within 0.3 + 0.02 = 0.32 of full scale, so nothing here clips.
      pcm[static_cast<std::size_t>(f * channels + c)] = 0.3f * static_cast<float>(std::sin(phase)) + noise(random);
    }
  }
  return pcm;
}

// Both `first` and `count` are in floats, not frames, and must be multiples of `channels` to keep
// the interleaving aligned. The range first + count has to lie inside `pcm`, because the copy
// below does not check it.
core::CapturedAudioSamples chunkOf(const std::vector<float>& pcm, std::size_t first, std::size_t count,
                                   std::int64_t channels) {
  std::vector<std::uint8_t> bytes(count * sizeof(float));
  std::memcpy(bytes.data(), pcm.data() + first, bytes.size());
  core::CapturedAudioSamples chunk;
  chunk.data = core::makeSharedBytes(std::move(bytes));
  chunk.sampleRate = kRate;
  chunk.channelCount = channels;
  // The float index becomes a frame index: with first = 2048 and two channels the chunk starts at
  // frame 1024, about 21.3 ms in.
  chunk.timestamp = platform::MediaTime(static_cast<std::int64_t>(first) / channels, kRate);
  return chunk;
}

// Each packet list is kept with the header or config of the encoder that produced it, because the
// decoders are set up from those bytes.
struct Material {
  std::vector<float> stereoPcm;
  std::vector<core::EncodedAudio> stereo;
  std::vector<std::uint8_t> stereoHead;
  std::vector<core::EncodedAudio> primary, stems;
  std::vector<std::uint8_t> primaryHead, stemHead;
  std::vector<core::EncodedAudio> aac;
  std::vector<std::uint8_t> aacConfig;
};

// The whole programme goes in as one chunk starting at time zero. Nothing flushes the encoder
// afterwards, so the material is exactly what this single call returns.
std::vector<core::EncodedAudio> encodeAll(codecs::OpusEncoderWrapper& encoder, const std::vector<float>& pcm,
                                          std::int64_t channels) {
  return encoder.encode(chunkOf(pcm, 0, pcm.size(), channels)).packets;
}

const Material& material() {
  // The static local is built on the first call and shared by reference afterwards, so the bare
  // and wrapped benchmarks read identical packets and none of them codes the material again.
  static const Material made = [] {
    Material m;
    m.stereoPcm = programmeAudio(2);
    auto stereo = codecs::OpusEncoderWrapper::create(
        {core::AudioFormat::opus, core::AudioChannelLayout::stereo, kRate, 128000, 0}, false);
    m.stereo = encodeAll(**stereo, m.stereoPcm, 2);
    m.stereoHead = (*stereo)->makeOpusHead();

    const auto eight = programmeAudio(8);
    const core::AudioEncodingSettings settings{core::AudioFormat::opus, core::AudioChannelLayout::surround71, kRate,
                                               512000, 0};
    // The two encoders differ only in the last argument and are fed the same eight channels. The
    // 16-channel programme is therefore two banks of equal PCM, coded separately into primary and
    // stem packets.
    auto primary = codecs::OpusEncoderWrapper::create(settings, false);
    auto stems = codecs::OpusEncoderWrapper::create(settings, true);
    m.primary = encodeAll(**primary, eight, 8);
    m.stems = encodeAll(**stems, eight, 8);
    m.primaryHead = (*primary)->makeOpusHead();
    m.stemHead = (*stems)->makeOpusHead();

    auto aac = codecs::AACEncoderWrapper::create(
        {core::AudioFormat::aac, core::AudioChannelLayout::surround51, kRate, 384000, 0});
    // The six-channel PCM is a temporary of 17,280,000 floats. chunkOf copies it into the chunk's
    // own bytes, and it is released when this statement ends.
    m.aac = (*aac)->encode(chunkOf(programmeAudio(6), 0, static_cast<std::size_t>(6 * kRate * kSeconds), 6)).packets;
    m.aacConfig = (*aac)->audioSpecificConfig();
    return m;
  }();
  return made;
}

void BM_OpusDecodeStereoBare(benchmark::State& state) {
  const auto& m = material();
  // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can last, so one buffer fits
  // whatever the encoder chose.
  std::vector<float> buffer(5760 * 2);
  for (auto _ : state) {
    int error = 0;
    // A new decoder for each pass starts the prediction state afresh. The wrapped version also
    // creates its decoder inside the loop, so setup is charged to both sides.
    OpusDecoder* decoder = opus_decoder_create(kRate, 2, &error);
    for (const auto& packet : m.stereo) {
      const auto bytes = core::bytesOf(packet.audioData);
      benchmark::DoNotOptimize(
          opus_decode_float(decoder, bytes.data(), static_cast<opus_int32>(bytes.size()), buffer.data(), 5760, 0));
    }
    opus_decoder_destroy(decoder);
  }
}
BENCHMARK(BM_OpusDecodeStereoBare)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_OpusDecodeStereoOurs(benchmark::State& state) {
  const auto& m = material();
  for (auto _ : state) {
    auto decoder = codecs::OpusDecoderWrapper::create(kRate, 2, std::span<const std::uint8_t>(m.stereoHead));
    // Whatever decode returns is built and released inside the timed loop, so the cost of handing
    // over its output counts against the wrapper.
    for (const auto& packet : m.stereo) benchmark::DoNotOptimize((*decoder)->decode(packet));
  }
}
BENCHMARK(BM_OpusDecodeStereoOurs)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

// The decoder's layout is read straight from the Opus header: channel count at byte 9, stream
// count at 19, coupled streams at 20 and one mapping byte per channel from 21. The header must
// therefore carry a mapping table; with eight channels that means at least 29 bytes. The caller
// destroys the decoder.
OpusMSDecoder* bareMultistreamDecoder(const std::vector<std::uint8_t>& head) {
  int error = 0;
  return opus_multistream_decoder_create(kRate, head[9], head[19], head[20], head.data() + 21, &error);
}

void BM_OpusDecodeProgrammeBare(benchmark::State& state) {
  const auto& m = material();
  std::vector<float> primaryOut(5760 * 8), stemOut(5760 * 8);
  for (auto _ : state) {
    OpusMSDecoder* primary = bareMultistreamDecoder(m.primaryHead);
    OpusMSDecoder* stems = bareMultistreamDecoder(m.stemHead);
    // Packets are paired by index, and the loop stops at the shorter list. The wrapped version has
    // the same bound, so both decode the same pairs.
    for (std::size_t i = 0; i < m.primary.size() && i < m.stems.size(); ++i) {
      const auto a = core::bytesOf(m.primary[i].audioData);
      const auto b = core::bytesOf(m.stems[i].audioData);
      benchmark::DoNotOptimize(opus_multistream_decode_float(primary, a.data(), static_cast<opus_int32>(a.size()),
                                                             primaryOut.data(), 5760, 0));
      benchmark::DoNotOptimize(
          opus_multistream_decode_float(stems, b.data(), static_cast<opus_int32>(b.size()), stemOut.data(), 5760, 0));
    }
    opus_multistream_decoder_destroy(primary);
    opus_multistream_decoder_destroy(stems);
  }
}
BENCHMARK(BM_OpusDecodeProgrammeBare)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_OpusDecodeProgrammeOurs(benchmark::State& state) {
  const auto& m = material();
  for (auto _ : state) {
    auto decoder = codecs::OpusProgrammeDecoder::create(kRate, 8, std::span<const std::uint8_t>(m.primaryHead),
                                                        std::span<const std::uint8_t>(m.stemHead));
    // One call takes both packets of a pair and the primary's timestamp, where the bare loop makes
    // two library calls.
    for (std::size_t i = 0; i < m.primary.size() && i < m.stems.size(); ++i) {
      benchmark::DoNotOptimize((*decoder)->decode(core::bytesOf(m.primary[i].audioData),
                                                  core::bytesOf(m.stems[i].audioData), m.primary[i].timestamp));
    }
  }
}
BENCHMARK(BM_OpusDecodeProgrammeOurs)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_OpusEncodeStereoBare(benchmark::State& state) {
  const auto& m = material();
  // At 128 kbit/s a 20 ms packet averages 320 bytes, so 4000 leaves ample room for the peaks of
  // variable bitrate.
  std::vector<std::uint8_t> out(4000);
  for (auto _ : state) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    // Bitrate, complexity and the other controls change how much work libopus does. If the
    // wrapper's settings change, these have to follow, or the ratio compares two different
    // encodes.
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder, OPUS_SET_VBR_CONSTRAINT(1));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(5));
    // 1920 floats are 960 stereo frames, or 20 ms, so the minute becomes 3000 packets. Each one
    // overwrites `out`, since only the time matters.
    for (std::size_t at = 0; at + 1920 <= m.stereoPcm.size(); at += 1920) {
      benchmark::DoNotOptimize(opus_encode_float(encoder, m.stereoPcm.data() + at, 960, out.data(), 4000));
    }
    opus_encoder_destroy(encoder);
  }
}
BENCHMARK(BM_OpusEncodeStereoBare)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_OpusEncodeStereoOurs(benchmark::State& state) {
  const auto& m = material();
  // Capture-sized chunks, made outside the timing.
  std::vector<core::CapturedAudioSamples> chunks;
  // 5,760,000 / 2048 gives 2812 whole chunks. The last 512 frames, about 0.02 % of the material,
  // are not fed to the wrapper.
  for (std::size_t at = 0; at + 2048 <= m.stereoPcm.size(); at += 2048)
    chunks.push_back(chunkOf(m.stereoPcm, at, 2048, 2));
  for (auto _ : state) {
    auto encoder = codecs::OpusEncoderWrapper::create(
        {core::AudioFormat::opus, core::AudioChannelLayout::stereo, kRate, 128000, 0}, false);
    // 1024 frames is not a length Opus can code, so the wrapper has to carry samples over from one
    // chunk to the next. That buffering is part of what is measured here.
    for (const auto& chunk : chunks) benchmark::DoNotOptimize((*encoder)->encode(chunk));
  }
}
BENCHMARK(BM_OpusEncodeStereoOurs)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_AacDecode51Bare(benchmark::State& state) {
  const auto& m = material();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  // The packet and frame shells are reused across passes, while the codec context is new in each
  // one, like the wrapper's decoder.
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // The config must come from libavcodec's own allocator because avcodec_free_context releases
    // it. The zeroed padding is required since the library's bit readers may run past the end of
    // the data. It has to be in place before avcodec_open2, where the AAC decoder reads it.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(m.aacConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(context->extradata, m.aacConfig.data(), m.aacConfig.size());
    context->extradata_size = static_cast<int>(m.aacConfig.size());
    avcodec_open2(context, codec, nullptr);
    for (const auto& unit : m.aac) {
      const auto bytes = core::bytesOf(unit.audioData);
      // av_new_packet adds the padding the decoder needs, which the stored unit does not promise,
      // hence the copy. Unreferencing after the send is fine because the codec holds its own
      // reference to whatever it still needs.
      av_new_packet(packet, static_cast<int>(bytes.size()));
      std::memcpy(packet->data, bytes.data(), bytes.size());
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      // Receiving until the call returns nonzero empties the decoder, so it can accept the next
      // packet. No end-of-stream packet is sent after the last unit.
      while (avcodec_receive_frame(context, frame) == 0) {
        benchmark::DoNotOptimize(frame->extended_data[0][0]);
        av_frame_unref(frame);
      }
    }
    avcodec_free_context(&context);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
}
BENCHMARK(BM_AacDecode51Bare)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

void BM_AacDecode51Ours(benchmark::State& state) {
  const auto& m = material();
  for (auto _ : state) {
    auto decoder = codecs::AACDecoderWrapper::create(kRate, 6, std::span<const std::uint8_t>(m.aacConfig));
    for (const auto& unit : m.aac) benchmark::DoNotOptimize((*decoder)->decode(core::bytesOf(unit.audioData)));
  }
}
BENCHMARK(BM_AacDecode51Ours)
    ->UseRealTime()
    ->Repetitions(kRepetitions)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

// The result is bare time over wrapped time: 1.0 means no added cost, and the goal of 0.9 allows
// the wrapper about 11 % more time. The two names are looked up as strings and must match the
// registered functions exactly.
void printRatio(const bench::RecordingReporter& reporter, const char* name, const char* ours, const char* bare) {
  bench::printRatio(name, reporter.speedup(ours, bare), 2, ">= 0.9", "a benchmark failed or was filtered out");
}

}  // namespace

int main(int argc, char** argv) {
  // This comes before material(), which already constructs four encoders.
  spdlog::set_level(spdlog::level::warn);  // the wrappers log every construction
  // Building the material here, before any benchmark runs, keeps a minute's worth of encoding out
  // of the first one's timing.
  const auto& m = material();
  std::printf("material: %zu stereo Opus packets, %zu + %zu programme packets, %zu AAC 5.1 units (%lld s each)\n",
              m.stereo.size(), m.primary.size(), m.stems.size(), m.aac.size(), static_cast<long long>(kSeconds));
  return qel::bench::runBenchmarks(argc, argv, [&](const qel::bench::RecordingReporter& reporter) {
    printRatio(reporter, "opus-decode", "BM_OpusDecodeStereoOurs", "BM_OpusDecodeStereoBare");
    printRatio(reporter, "opus-decode-programme", "BM_OpusDecodeProgrammeOurs", "BM_OpusDecodeProgrammeBare");
    printRatio(reporter, "opus-encode", "BM_OpusEncodeStereoOurs", "BM_OpusEncodeStereoBare");
    printRatio(reporter, "aac-decode", "BM_AacDecode51Ours", "BM_AacDecode51Bare");
    return 0;
  });
}
