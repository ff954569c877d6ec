/*
 * Turns test signal options into a sending source, or into one line of error text. The pattern
 * name is resolved first, then the pattern's layout is tried at the requested size, and only when
 * both succeed are the picture source and the optional tone built.
 */
#include "services/streamer/test_signal_sending_source.hpp"

#include <memory>

#include "capture/sine_tone_source.hpp"
#include "capture/test_signal_pattern.hpp"
#include "capture/test_signal_source.hpp"

namespace qel::services::streamer {

namespace {

std::string openError(std::string_view pattern, std::string_view reason) {
  return "cannot open test signal " + std::string(pattern) + ": " + std::string(reason);
}

// The separator goes before each name except the first, so two names A and B give "A, B".
std::string knownPatterns() {
  std::string names;
  for (const auto name : testSignalPatternNames()) names += (names.empty() ? "" : ", ") + std::string(name);
  return names;
}

}  // namespace

std::vector<std::string_view> testSignalPatternNames() {
  std::vector<std::string_view> names;
  // The views are passed on uncopied and so rely on the storage behind rawValue() outliving this
  // call.
  for (const auto pattern : capture::allTestSignalPatterns) names.push_back(capture::rawValue(pattern));
  return names;
}

std::expected<SendingSource, std::string> openTestSignalSendingSource(const TestSignalSendingSourceOptions& options) {
  const auto pattern = capture::testSignalPatternFromRawValue(options.pattern);
  if (!pattern) return std::unexpected(openError(options.pattern, "no such pattern (" + knownPatterns() + ")"));
  // The layout is built only to see whether the size suits the pattern, then discarded; its error
  // becomes the reason in the message.
  if (auto layout = capture::TestSignalPatternLayout::make(*pattern, options.width, options.height); !layout) {
    return std::unexpected(openError(options.pattern, layout.error()));
  }

  SendingSource sending;
  sending.videoConfig = options.encoding;
  // Size and rate overwrite whatever the encoding carried: a 3840x2160 encoding with options of
  // 1280x720 becomes 1280x720. This has to come before the picture source is made, since that
  // takes the finished configuration.
  sending.videoConfig.width = options.width;
  sending.videoConfig.height = options.height;
  sending.videoConfig.frameRate = options.frameRate;
  // Drawn in the pixel format the encoder is fed, so nothing converts it.
  sending.video = std::make_shared<capture::TestSignalSource>(*pattern, options.width, options.height,
                                                              options.frameRate, sending.videoConfig);
  // A sample rate of 0 or below gives a tone at 48'000, while 44'100 is kept. Without a tone, the
  // audio source and its settings stay at their defaults.
  if (options.tone) {
    sending.audio = std::make_shared<capture::SineToneSource>(
        capture::SineToneSource::Tone{.frequency = options.tone->frequency,
                                      .amplitude = options.tone->amplitude,
                                      .sampleRate = options.audio.sampleRate > 0 ? options.audio.sampleRate : 48'000,
                                      .channelCount = core::channelCount(options.audio.channelLayout)});
    sending.audioSettings = options.audio;
  }
  sending.description = "test signal " + options.pattern;
  return sending;
}

}  // namespace qel::services::streamer
