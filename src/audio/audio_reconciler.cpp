#include "audio/audio_reconciler.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "audio/resampler_quality.hpp"
#include "audio/speaker_labelled_layout.hpp"
#include "platform/audio/audio_channel_layout_descriptor.hpp"
#include "platform/runtime/log.hpp"

namespace qel::audio {

using core::AudioSampleFormat;
using core::CapturedAudioSamples;
using platform::AudioChannelLabel;
using platform::MediaTime;

namespace {

// libswresample mixes at most this many channels.
constexpr std::int64_t kMaxChannels = 64;
// Output held for one block at most (87 s at 48 kHz): an input rate far
// below the target's must not size an allocation without bound; what does
// not fit stays in the resampler for the next block.
constexpr std::int64_t kMaxOutputFramesPerBlock = std::int64_t{1} << 22;
// Mono spread onto the front pair of an eight-channel output, at −3 dB each.
constexpr double kMonoToEightGain = 0.70710677;

const std::shared_ptr<spdlog::logger>& reconcilerLogger() {
  static const auto log = platform::logger("qel.pipeline.audio-reconciler");
  return log;
}

std::string shape(std::int64_t channels, std::int64_t rate) { return fmt::format("{}ch @ {}Hz", channels, rate); }

const char* formatName(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::float32: return "float32";
    case AudioSampleFormat::int16: return "int16";
    case AudioSampleFormat::int32: return "int32";
  }
  return "float32";
}

AVSampleFormat avFormat(AudioSampleFormat format) {
  switch (format) {
    case AudioSampleFormat::float32: return AV_SAMPLE_FMT_FLT;
    case AudioSampleFormat::int16: return AV_SAMPLE_FMT_S16;
    case AudioSampleFormat::int32: return AV_SAMPLE_FMT_S32;
  }
  return AV_SAMPLE_FMT_FLT;
}

std::size_t bytesPerSample(AudioSampleFormat format) { return format == AudioSampleFormat::int16 ? 2 : 4; }

struct SwrDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};
using SwrHandle = std::unique_ptr<SwrContext, SwrDeleter>;

// The speaker labels of an output of `channelCount` channels: the layout the
// engine layer uses for that count; none where the count has no named layout.
std::optional<std::vector<AudioChannelLabel>> outputLabels(std::int64_t channelCount) {
  const auto tag = platform::audio::audioChannelLayoutTag(channelCount);
  if (!tag) return std::nullopt;
  return labelsForTag(*tag);
}

// FFmpeg's mixing matrix from the input labels to the output labels, as
// rows of output channels over input channels in their own orders. FFmpeg
// builds matrices only between layouts in its native order, so the matrix is
// built between the two sets of speakers and then rearranged; a label
// FFmpeg has no speaker for contributes nothing.
std::optional<std::vector<double>> labelledMixMatrix(const std::vector<AudioChannelLabel>& inputs,
                                                     const std::vector<AudioChannelLabel>& outputs) {
  auto speakerIds = [](const std::vector<AudioChannelLabel>& labels, std::uint64_t& mask) {
    std::vector<int> ids;
    for (const AudioChannelLabel label : labels) {
      const auto id = ffmpegChannel(label);
      ids.push_back(id ? *id : -1);
      if (id) mask |= 1ULL << *id;
    }
    return ids;
  };
  std::uint64_t inMask = 0;
  std::uint64_t outMask = 0;
  const std::vector<int> inIds = speakerIds(inputs, inMask);
  const std::vector<int> outIds = speakerIds(outputs, outMask);
  AVChannelLayout inLayout{};
  AVChannelLayout outLayout{};
  if (av_channel_layout_from_mask(&inLayout, inMask) < 0 || av_channel_layout_from_mask(&outLayout, outMask) < 0) {
    return std::nullopt;
  }
  // Rows are written a little past their last input channel: room for all.
  constexpr std::ptrdiff_t stride = 64;
  std::vector<double> native(static_cast<std::size_t>((kMaxChannels + 1) * stride), 0.0);
  if (swr_build_matrix2(&inLayout, &outLayout, M_SQRT1_2, M_SQRT1_2, 0.0, INT_MAX, 1.0, native.data(), stride,
                        AV_MATRIX_ENCODING_NONE, nullptr) < 0) {
    return std::nullopt;
  }
  auto nativeIndex = [](std::uint64_t mask, int id) { return std::popcount(mask & ((1ULL << id) - 1)); };
  std::vector<double> matrix(outputs.size() * inputs.size(), 0.0);
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    if (outIds[o] < 0) continue;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (inIds[i] < 0) continue;
      matrix[o * inputs.size() + i] =
          native[static_cast<std::size_t>(nativeIndex(outMask, outIds[o]) * stride + nativeIndex(inMask, inIds[i]))];
    }
  }
  return matrix;
}

// The larger of the output channels' sums of absolute coefficients.
double largestOutputSum(const std::vector<double>& matrix, std::size_t inputs) {
  double largest = 0;
  for (std::size_t row = 0; row * inputs < matrix.size(); ++row) {
    double sum = 0;
    for (std::size_t i = 0; i < inputs; ++i) sum += std::fabs(matrix[row * inputs + i]);
    largest = std::max(largest, sum);
  }
  return largest;
}

}  // namespace

// One libswresample context and what it takes to build it again.
struct AudioReconciler::Converter {
  std::int64_t inputRate = 0;
  std::int64_t inputChannels = 0;
  AudioSampleFormat inputFormat = AudioSampleFormat::float32;
  std::int64_t outputRate = 0;
  std::int64_t outputChannels = 0;
  std::optional<std::vector<double>> matrix;  // output rows over inputs; none: lanes as they are
  SwrHandle context;

  std::size_t bytesPerInputFrame() const {
    return bytesPerSample(inputFormat) * static_cast<std::size_t>(inputChannels);
  }

  // A fresh context: also how the resampling state is reset.
  bool start() {
    SwrContext* raw = nullptr;
    AVChannelLayout in{};
    in.order = AV_CHANNEL_ORDER_UNSPEC;
    in.nb_channels = static_cast<int>(inputChannels);
    AVChannelLayout out{};
    out.order = AV_CHANNEL_ORDER_UNSPEC;
    out.nb_channels = static_cast<int>(outputChannels);
    if (swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, static_cast<int>(outputRate), &in, avFormat(inputFormat),
                            static_cast<int>(inputRate), 0, nullptr) < 0) {
      return false;
    }
    SwrHandle fresh(raw);
    if (matrix && swr_set_matrix(fresh.get(), matrix->data(), static_cast<int>(inputChannels)) < 0) return false;
    if (applyHighestResamplerQuality(fresh.get()) < 0 || swr_init(fresh.get()) < 0) return false;
    context = std::move(fresh);
    return true;
  }
};

const char* AudioReconciler::resamplerEngine() { return highestQualityResamplerEngine(); }

AudioReconciler::AudioReconciler(std::int64_t sampleRate, std::int64_t channelCount, bool preserveChannelOrder,
                                 bool isFilePlayback)
    : isFilePlayback_(isFilePlayback), target_{sampleRate, channelCount, preserveChannelOrder} {}

AudioReconciler::~AudioReconciler() = default;

void AudioReconciler::updateTarget(const Target& target) {
  if (target == target_) return;
  reconcilerLogger()->info("AudioReconciler target: was {}, now {}", shape(target_.channelCount, target_.sampleRate),
                           shape(target.channelCount, target.sampleRate));
  target_ = target;
  lastInput_.reset();
}

std::optional<CapturedAudioSamples> AudioReconciler::convert(const CapturedAudioSamples& input) {
  // Compared in place: the common case, an unchanged shape, copies nothing.
  const bool sameShape = lastInput_ && lastInput_->sampleRate == input.sampleRate &&
                         lastInput_->channelCount == input.channelCount && lastInput_->format == input.format &&
                         lastInput_->formatDescription == input.formatDescription;
  if (!sameShape) {
    const InputSignature signature{input.sampleRate, input.channelCount, input.format, input.formatDescription};
    resampleTiming_.reset();
    std::optional<std::vector<AudioChannelLabel>> sourceLabels;
    if (!target_.preserveChannelOrder && input.formatDescription && input.formatDescription->channelLayout) {
      sourceLabels = speakerLabels(*input.formatDescription->channelLayout, input.channelCount);
    }
    // A labelled source already in the target's own layout needs no remix.
    bool sameLayout = !sourceLabels;
    if (sourceLabels) {
      const auto& layout = *input.formatDescription->channelLayout;
      const auto targetTag = platform::audio::audioChannelLayoutTag(target_.channelCount);
      sameLayout =
          layout.form == platform::AudioChannelLabels::Form::tagged && targetTag && layout.descriptor.tag == *targetTag;
    }
    if (input.sampleRate == target_.sampleRate && input.channelCount == target_.channelCount &&
        input.format == AudioSampleFormat::float32 && sameLayout) {
      converter_.reset();
      outputGain_ = 1.0f;
    } else if (!rebuildConverter(signature, sourceLabels)) {
      ++errorCount_;
      return std::nullopt;
    }
    lastInput_ = signature;
    labelledInput_ = sourceLabels.has_value();
  }
  if (!converter_) return input;
  return convertBlock(input);
}

bool AudioReconciler::rebuildConverter(const InputSignature& input,
                                       const std::optional<std::vector<AudioChannelLabel>>& sourceLabels) {
  ++rebuildCount_;
  const auto& log = reconcilerLogger();
  const std::int64_t c = input.channelCount;
  const std::int64_t n = target_.channelCount;
  if (c < 1 || c > kMaxChannels || input.sampleRate < 1 || input.sampleRate > INT_MAX) {
    log->error("AudioReconciler: no channel layout for {}ch input", c);
    return false;
  }
  if (n < 1 || n > kMaxChannels) {
    log->error("AudioReconciler: no channel layout for {}ch output", n);
    return false;
  }

  auto converter = std::make_unique<Converter>();
  converter->inputRate = input.sampleRate;
  converter->inputChannels = c;
  converter->inputFormat = input.format;
  converter->outputRate = target_.sampleRate;
  converter->outputChannels = n;

  // The channel rule; the first that applies wins. Gains ride in the mixing
  // matrix, so no second pass touches the samples.
  float gain = 1.0f;
  const auto targetLabels = outputLabels(n);
  std::optional<std::vector<double>> labelledMatrix;
  if (sourceLabels && targetLabels && !(c == 1 && (n == 2 || n == 8))) {
    labelledMatrix = labelledMixMatrix(*sourceLabels, *targetLabels);
  }
  if (c == 1 && (n == 2 || n == 8)) {
    // The mono channel feeds the first two outputs; the rest stay silent.
    const double level = n == 8 ? kMonoToEightGain : 1.0;
    std::vector<double> matrix(static_cast<std::size_t>(n), 0.0);
    matrix[0] = matrix[1] = level;
    converter->matrix = std::move(matrix);
    gain = static_cast<float>(level);
  } else if (labelledMatrix) {
    // Remix by speaker labels with FFmpeg's coefficients, scaled down to
    // unity like a normalised downmix; a stereo fold-down of more channels
    // then gets its make-up gain back: the larger output sum of the matrix.
    std::vector<double> matrix = std::move(*labelledMatrix);
    const double largest = largestOutputSum(matrix, static_cast<std::size_t>(c));
    const double normalise = largest > 1.0 ? 1.0 / largest : 1.0;
    const double makeUp = (n == 2 && c > 2 && largest > 0) ? largest : 1.0;
    for (double& coefficient : matrix) coefficient *= normalise * makeUp;
    converter->matrix = std::move(matrix);
    gain = static_cast<float>(makeUp);
  } else if (n != c) {
    // Lane copy: output i takes input i, extra outputs stay silent.
    std::vector<double> matrix(static_cast<std::size_t>(n * c), 0.0);
    for (std::int64_t i = 0; i < std::min(n, c); ++i) matrix[static_cast<std::size_t>(i * c + i)] = 1.0;
    converter->matrix = std::move(matrix);
    if (n < c) log->warn("Reducing {}-channel capture to input lanes 1\u2013{}", c, n);
  }

  if (target_.sampleRate < 1 || target_.sampleRate > INT_MAX || !converter->start()) {
    log->error("AudioReconciler: AVAudioConverter init failed from {}ch@{}Hz -> {}ch@{}Hz", c, input.sampleRate, n,
               target_.sampleRate);
    return false;
  }
  converter_ = std::move(converter);
  outputGain_ = gain;
  log->info("AudioReconciler rebuilt: {} {} -> {} float32 interleaved", shape(c, input.sampleRate),
            formatName(input.format), shape(n, target_.sampleRate));
  return true;
}

std::optional<CapturedAudioSamples> AudioReconciler::convertBlock(const CapturedAudioSamples& input) {
  Converter& converter = *converter_;
  const std::size_t frameBytes = converter.bytesPerInputFrame();
  const std::size_t byteCount = core::byteCount(input.data);
  if (frameBytes == 0 || byteCount % frameBytes != 0) {
    ++errorCount_;
    return std::nullopt;
  }
  const std::size_t frames = byteCount / frameBytes;
  if (frames < 1) return std::nullopt;
  if (frames > static_cast<std::size_t>(INT_MAX / 2)) {
    ++errorCount_;
    return std::nullopt;
  }

  // Output timestamp: continuous across blocks while resampling, unless the
  // input jumps by half a sample or more (then the resampler starts afresh).
  MediaTime inputTime = input.timestamp;
  MediaTime outputTime = input.timestamp;
  if (resampleTiming_) {
    const MediaTime drift = input.timestamp - resampleTiming_->nextInput;
    const MediaTime magnitude = drift < MediaTime::zero() ? -drift : drift;
    const MediaTime fileTolerance =
        MediaTime::maximum(MediaTime(2, static_cast<std::int32_t>(input.sampleRate)), MediaTime(2, 1000));
    const auto inSamples =
        drift.converted(static_cast<std::int32_t>(input.sampleRate), MediaTime::Rounding::halfAwayFromZero);
    if (isFilePlayback_ && drift.isNumeric() && magnitude <= fileTolerance) {
      inputTime = resampleTiming_->nextInput;
      outputTime = resampleTiming_->nextOutput;
    } else if (inSamples && inSamples->value == 0) {
      outputTime = resampleTiming_->nextOutput + drift;
    } else {
      resampleTiming_.reset();
      if (!converter.start()) {
        ++errorCount_;
        converter_.reset();
        lastInput_.reset();
        return std::nullopt;
      }
    }
  }

  // Room for what this block and anything the resampler holds can give; the
  // Part's bound (ratio × frames + 128) caps it.
  const std::int64_t bound = static_cast<std::int64_t>(frames) * converter.outputRate / converter.inputRate + 129;
  const int ready = swr_get_out_samples(converter.context.get(), static_cast<int>(frames));
  const std::int64_t capacity = std::min(ready > 0 ? std::min<std::int64_t>(ready, bound) : bound,
                                         kMaxOutputFramesPerBlock);
  std::vector<std::uint8_t> output(static_cast<std::size_t>(capacity) *
                                   static_cast<std::size_t>(converter.outputChannels) * 4);
  std::uint8_t* out = output.data();
  const std::uint8_t* in = core::bytesOf(input.data).data();
  // Only what is ready comes out; the rest stays in the resampler for the
  // next block (it is never flushed).
  const int produced =
      swr_convert(converter.context.get(), &out, static_cast<int>(capacity), &in, static_cast<int>(frames));
  if (produced < 0) {
    ++errorCount_;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(produced, text, sizeof text);
    reconcilerLogger()->error("AudioReconciler convert error: {}", text);
    return std::nullopt;
  }
  if (converter.outputRate != converter.inputRate) {
    resampleTiming_ = ResampleTiming{
        inputTime + MediaTime(static_cast<std::int64_t>(frames), static_cast<std::int32_t>(converter.inputRate)),
        outputTime + MediaTime(produced, static_cast<std::int32_t>(converter.outputRate))};
  }
  if (produced == 0) return std::nullopt;
  output.resize(static_cast<std::size_t>(produced) * static_cast<std::size_t>(converter.outputChannels) * 4);

  CapturedAudioSamples result;
  result.data = core::makeSharedBytes(std::move(output));
  result.sampleRate = converter.outputRate;
  result.channelCount = converter.outputChannels;
  result.timestamp = outputTime;
  result.format = AudioSampleFormat::float32;
  return result;
}

}  // namespace qel::audio
