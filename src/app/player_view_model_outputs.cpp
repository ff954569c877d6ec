// The decisions the DeckLink output shares with the window's choices: the
// DeckLink format of the programme and the one-line signal summary; and the
// keyframe request published on the room's data channel. (NDI's colour
// decisions are the outputs' own.)
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/player_view_model_internal.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "color/video_color_signal.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/log.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kKeyframeRequestClient = "qel-native-player";

std::string_view outputsDeckLinkFormatLabel(std::int32_t pixelFormat) {
  if (pixelFormat == capture::DeckLinkPixelFormat::rgb10) return "10-bit RGB 4:4:4";
  if (pixelFormat == capture::DeckLinkPixelFormat::yuv10) return "10-bit 4:2:2";
  return "8-bit 4:2:2";
}

std::string_view outputsDynamicRangeLabel(std::optional<color::TransferFunction> transfer) {
  if (transfer == color::TransferFunction::pq) return "HDR PQ";
  if (transfer == color::TransferFunction::hlg) return "HDR HLG";
  return "SDR";
}

bool outputsFitsPositiveInt32(std::int64_t value) {
  return value >= 1 && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::optional<capture::DeckLinkVideoFormat> PlayerViewModel::deckLinkSourceFormat(
    const std::optional<core::ReviewFrameReference>& reference, std::int32_t fallbackRateNumerator,
    std::optional<std::int64_t> bitDepth) {
  if (!reference || reference->sourceWidth < 1 || reference->sourceHeight < 1) return std::nullopt;
  std::int32_t numerator = fallbackRateNumerator;
  std::int32_t denominator = 1;
  if (outputsFitsPositiveInt32(reference->rateNumerator) && outputsFitsPositiveInt32(reference->rateDenominator)) {
    numerator = static_cast<std::int32_t>(reference->rateNumerator);
    denominator = static_cast<std::int32_t>(reference->rateDenominator);
  }
  capture::DeckLinkVideoFormat format;
  format.width = reference->sourceWidth;
  format.height = reference->sourceHeight;
  format.rateNumerator = numerator;
  format.rateDenominator = denominator;
  format.isProgressive = true;
  format.bitDepth = bitDepth;
  format.requiresHDR = false;
  return format;
}

std::string PlayerViewModel::deckLinkSignalSummaryText(const capture::QELDisplayMode& mode, std::int32_t pixelFormat,
                                                       std::optional<color::TransferFunction> transfer) {
  return fmt::format("{} \u00b7 {} \u00b7 {}", mode.name, outputsDeckLinkFormatLabel(pixelFormat),
                     outputsDynamicRangeLabel(transfer));
}

asio::awaitable<void> PlayerViewModel::publishNativeKeyframeRequest(std::shared_ptr<platform::room::Room> room,
                                                                    std::string topic) {
  const auto self = shared_from_this();
  static const auto log = platform::logger("qel.app.playback");
  const double seconds = std::chrono::duration<double>(runtime_.clocks->wallNow().time_since_epoch()).count();
  nlohmann::ordered_json request;
  request["type"] = "keyframe-request";
  request["timestamp"] = seconds;
  request["client"] = kKeyframeRequestClient;
  const std::string text = request.dump();
  const std::vector<std::uint8_t> payload(text.begin(), text.end());

  std::optional<std::string> failure;
  const auto local = room ? room->localParticipant() : nullptr;
  if (!local) {
    failure = "the room has no local participant";
  } else {
    try {
      platform::room::DataPublishOptions options;
      options.topic = topic;
      options.reliable = true;
      auto publish = local->publishData(payload, std::move(options));
      co_await std::move(publish);
    } catch (const platform::room::RoomError& error) {
      failure = error.what();
    }
  }
  if (failure) {
    log->info("[Player] Failed to publish native keyframe request on {}: {}", topic, *failure);
  } else {
    log->info("[Player] Published native keyframe request on {}", topic);
  }
}

}  // namespace qel::app
