/*
 * Puts a running flag and two frame counters around one NDI sender, all under one lock, and
 * separately turns colour names into metadata text. Starting checks the runtime, then starts the
 * sender, and sets the flag last. While the flag is off, stopping and sending do nothing to the
 * sender. The colour functions share none of this state.
 */
#include "capture/ndi_output_sender.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <mutex>

#include "capture/qel_ndi_color_info_xml.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "core/whitespace_trim.hpp"

namespace qel::capture {

namespace {

constexpr std::int64_t kMaximumInt32 = std::numeric_limits<std::int32_t>::max();

// A name that is empty or only whitespace gets the fallback; any other is used trimmed.
std::string sourceNameFrom(std::string_view name) {
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(name);
  return trimmed.empty() ? std::string("QEL Reference") : std::string(trimmed);
}

// Entries in `names` must be lower case and trimmed, since they are compared whole with a key from
// matchKey.
struct NameRule {
  std::initializer_list<std::string_view> names;
  std::string_view written;
};

// The characters pass as unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string matchKey(std::string_view name) {
  std::string key(core::trimmingWhitespaceAndNewlines(name));
  std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// What the attribute says for `name`: absent for an empty or unspecified
// name, the rule's text on a match, otherwise the name exactly as given.
template <std::size_t N>
std::optional<std::string> colourName(std::string_view name, std::string_view key, const std::array<NameRule, N>& rules) {
  for (const auto& rule : rules) {
    if (std::ranges::find(rule.names, key) != rule.names.end()) return std::string(rule.written);
  }
  // Tested on the trimmed key, while the return below gives the untrimmed original, so an unknown
  // name keeps its case and blanks.
  if (key.empty() || key == "unspecified") return std::nullopt;
  return std::string(name);
}

std::optional<std::string> transferName(std::string_view name) {
  const std::string key = matchKey(name);
  // PQ and HLG are found by substring, ahead of the exact table, so "SMPTE ST 2084" gives
  // bt_2100_pq and "arib-std-b67" gives bt_2100_hlg.
  if (key.contains("pq") || key.contains("2084")) return "bt_2100_pq";
  if (key.contains("hlg") || key.contains("arib") || key.contains("b67")) return "bt_2100_hlg";
  static const std::array<NameRule, 4> rules{{
      {{"bt601", "bt470bg", "smpte170m"}, "bt_601"},
      {{"bt709", "rec709"}, "bt_709"},
      {{"bt2020", "rec2020", "bt2020-10", "bt2020-12"}, "bt_2020"},
      {{"srgb", "iec61966-2-1"}, "srgb"},
  }};
  return colourName(name, key, rules);
}

// Only whole keys match here: "P3-D65" gives display_p3, but a longer name containing it passes
// through as given.
std::optional<std::string> primariesName(std::string_view name) {
  static const std::array<NameRule, 4> rules{{
      {{"p3", "display-p3", "p3-d65", "smpte432"}, "display_p3"},
      {{"bt709", "rec709"}, "bt_709"},
      {{"bt2020", "rec2020"}, "bt_2020"},
      {{"bt601", "bt470bg", "smpte170m"}, "bt_601"},
  }};
  return colourName(name, matchKey(name), rules);
}

std::optional<std::string> matrixName(std::string_view name) {
  static const std::array<NameRule, 3> rules{{
      {{"bt709", "rec709"}, "bt_709"},
      {{"bt2020", "bt2020nc", "bt2020ncl", "bt2020-ncl", "bt2020_ncl"}, "bt_2020"},
      {{"bt601", "bt470bg", "smpte170m"}, "bt_601"},
  }};
  return colourName(name, matchKey(name), rules);
}

}  // namespace

NDIOutputSender::NDIOutputSender(std::string_view sourceName, bool clockVideo, bool clockAudio)
    : sender_(QELNDISender::create(sourceNameFrom(sourceName), clockVideo, clockAudio)) {}

// Takes no lock itself, because start() calls it while holding `lock_`. The error is filled in
// only when the runtime is unavailable.
NDIOutputRuntimeStatus NDIOutputSender::runtimeStatus() {
  auto& manager = QELNDIManager::shared();
  NDIOutputRuntimeStatus status;
  status.available = manager.initialize();
  status.version = manager.version();
  if (!status.available) status.error = manager.loadError();
  return status;
}

std::expected<void, NDIOutputError> NDIOutputSender::start() {
  const std::lock_guard lock(lock_);
  // Starting twice succeeds and leaves the counters alone.
  if (running_) return {};
  const NDIOutputRuntimeStatus status = runtimeStatus();
  if (!status.available) return std::unexpected(NDIOutputError::runtimeUnavailable(status.error.value_or("unknown error")));
  if (auto started = sender_->start(); !started) {
    return std::unexpected(NDIOutputError::startFailed(started.error().description));
  }
  // Set only after the sender has started, so a failed start leaves the object stopped and it can
  // be tried again.
  running_ = true;
  videoFrames_ = 0;
  audioFrames_ = 0;
  return {};
}

// The counters keep their values, so statistics() still reports the finished run until the next
// successful start.
void NDIOutputSender::stop() {
  const std::lock_guard lock(lock_);
  if (!running_) return;
  sender_->stop();
  running_ = false;
}

void NDIOutputSender::sendVideo(const std::shared_ptr<platform::PixelBuffer>& pixelBuffer,
                                platform::MediaTime timestamp, std::int32_t frameRateNumerator,
                                std::int32_t frameRateDenominator, std::optional<std::string_view> metadata,
                                std::int32_t frameFormat) {
  const std::lock_guard lock(lock_);
  if (!running_) return;
  sender_->sendVideoFrame(pixelBuffer, timestamp, frameRateNumerator, frameRateDenominator, metadata, frameFormat);
  // Counts frames handed to the sender, not frames a receiver got.
  ++videoFrames_;
}

// The format is checked before the running flag, so bad audio is reported even when stopped;
// well-formed audio is then dropped with success.
std::expected<void, NDIOutputError> NDIOutputSender::sendAudio(std::span<const std::byte> samples,
                                                               std::int64_t sampleRate, std::int64_t channelCount,
                                                               platform::MediaTime timestamp) {
  // Counts beyond 32 bits would be cut short on the way to the sender.
  const auto bytes = static_cast<std::int64_t>(samples.size());
  if (sampleRate <= 0 || channelCount <= 0 || sampleRate > kMaximumInt32 || channelCount > kMaximumInt32) {
    return std::unexpected(NDIOutputError::invalidAudioFormat());
  }
  // One frame is four bytes per channel. In stereo that is 8, so 8192 bytes make 1024 frames and
  // 8190 are refused.
  const std::int64_t frameBytes = 4 * channelCount;
  // The first test is needed for empty input, since 0 leaves no remainder.
  if (bytes < frameBytes || bytes % frameBytes != 0 || bytes / frameBytes > kMaximumInt32) {
    return std::unexpected(NDIOutputError::invalidAudioFormat());
  }
  const std::lock_guard lock(lock_);
  if (!running_) return {};
  sender_->sendAudioSamplesInterleaved(reinterpret_cast<const float*>(samples.data()),
                                       static_cast<std::int32_t>(bytes / frameBytes),
                                       static_cast<std::int32_t>(channelCount), static_cast<std::int32_t>(sampleRate),
                                       timestamp);
  ++audioFrames_;
  return {};
}

NDIOutputStatistics NDIOutputSender::statistics() const {
  const std::lock_guard lock(lock_);
  // The sender is asked for connections only while running; otherwise the count is 0.
  return {videoFrames_, audioFrames_, running_ ? sender_->connectionCount() : 0};
}

std::string NDIOutputSender::colorMetadataXML(std::string_view primaries, std::string_view transfer,
                                              std::string_view matrix, bool fullRange) {
  const auto primariesText = primariesName(primaries);
  const auto transferText = transferName(transfer);
  const auto matrixText = matrixName(matrix);
  // The views point into the three local strings, which must live until the XML is built. An
  // absent name stays absent.
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  return QELNDIColorInfoXML(view(primariesText), view(transferText), view(matrixText), fullRange);
}

}  // namespace qel::capture
