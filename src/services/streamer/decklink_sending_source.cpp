#include "services/streamer/decklink_sending_source.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/decklink/blackmagic_device_info.hpp"
#include "capture/decklink/blackmagic_input_selection.hpp"
#include "capture/decklink/blackmagic_source.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"
#include "capture/decklink/qel_decklink_input_device.hpp"
#include "platform/decklink/decklink_runtime.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::services::streamer {

namespace {

// Whole rates as n/1, the others as the NTSC family's n/1001.
capture::DeckLinkVideoFormat preferredFormat(const DeckLinkSendingSourceOptions& options) {
  const double rate = options.frameRate;
  if (std::isfinite(rate) && rate > 0 && rate < 1000 && rate == std::round(rate)) {
    return capture::DeckLinkVideoFormat::progressive(options.width, options.height, static_cast<std::int32_t>(rate), 1);
  }
  const double scaled = std::isfinite(rate) && rate > 0 && rate < 1000 ? std::round(rate * 1001) : 25'025;
  return capture::DeckLinkVideoFormat::progressive(options.width, options.height, static_cast<std::int32_t>(scaled),
                                                   1001);
}

struct ChosenCard {
  std::string id;
  std::string name;
};

// The card by identifier or name, or the first with an input (the card an
// automatic selection would take).
std::expected<ChosenCard, std::string> choose(capture::BlackmagicSource& lister, const std::string& device) {
  std::vector<std::string> inputs;
  for (const auto& info : lister.availableDevices()) {
    if (!info.supportsInput) continue;
    if (device.empty() || info.id == device || info.name == device) return ChosenCard{info.id, info.name};
    inputs.push_back(info.name);
  }
  if (device.empty()) return std::unexpected("no DeckLink card with an input");
  auto line = fmt::format("no DeckLink input named \"{}\"", device);
  if (!inputs.empty()) line += fmt::format(" (found: {})", fmt::join(inputs, ", "));
  return std::unexpected(std::move(line));
}

// The capture source does not hear of its card going away (its streams
// just end): this application's own watch listens to discovery for the
// card's removal. The discovery posts to a main loop of its own, which
// outlives it.
class CardRemovalWatch final : public capture::QELDeckLinkDiscoveryDelegate {
 public:
  CardRemovalWatch(ChosenCard card, std::function<void(const std::string&)> lost)
      : card_(std::move(card)), lost_(std::move(lost)) {}

  void deviceRemoved(const capture::QELDeckLinkDevice& device) override {
    if (device.deviceIdentifier() != card_.id || told_.exchange(true)) return;
    lost_(fmt::format("the DeckLink card \"{}\" was removed", card_.name));
  }

 private:
  const ChosenCard card_;
  const std::function<void(const std::string&)> lost_;
  std::atomic<bool> told_{false};
};

// What the card's source keeps alive beside it.
struct CardHolder {
  ~CardHolder() {
    if (discovery) discovery->stop();
    discovery.reset();
    // Whatever discovery posted runs before its loop goes.
    main->sync([] {});
  }

  std::shared_ptr<platform::decklink::Api> api;
  ChosenCard chosen;
  std::shared_ptr<platform::SerialQueue> main =
      std::make_shared<platform::SerialQueue>("com.qel.streamer.decklink-main", "qel.decklink-main");
  std::shared_ptr<CardRemovalWatch> watch;
  std::shared_ptr<capture::QELDeckLinkDiscovery> discovery;
  std::shared_ptr<capture::BlackmagicSource> card;
};

// One short capture for the mode the card runs in: the encoder is
// configured for it before the session starts.
std::expected<core::VideoSourceInfo, std::string> readCardMode(capture::BlackmagicSource& card,
                                                               const DeckLinkSendingSourceOptions& options) {
  if (auto started = card.startCapture(); !started) return std::unexpected(started.error().description());
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::optional<core::VideoSourceInfo> info;
  while (!info && std::chrono::steady_clock::now() < deadline) {
    (void)card.captureFrame();  // waits at most 0.1 s for a picture
    info = card.sourceInfo();
  }
  card.stop();
  if (!info) {
    return std::unexpected(fmt::format("no signal on the DeckLink input within {:g} s",
                                       std::chrono::duration<double>(options.timeout).count()));
  }
  return *info;
}

}  // namespace

std::expected<SendingSource, std::string> openDeckLinkSendingSource(const DeckLinkSendingSourceOptions& options) {
  auto holder = std::make_shared<CardHolder>();
  holder->api = options.api ? options.api : platform::decklink::DeckLinkRuntime::api();
  capture::QELDeckLinkInputEnvironment environment;
  environment.api = holder->api;
  const auto lister = capture::BlackmagicSource::create("DeckLink", {preferredFormat(options)},
                                                        capture::BlackmagicInputSelection::automatic(), environment);
  auto chosen = choose(*lister, options.device);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  holder->chosen = *chosen;
  holder->card =
      capture::BlackmagicSource::create("DeckLink", {preferredFormat(options)},
                                        capture::BlackmagicInputSelection::device(chosen->id), std::move(environment));
  const auto info = readCardMode(*holder->card, options);
  if (!info) return std::unexpected(info.error());

  SendingSource source;
  source.videoConfig = options.video;
  source.videoConfig.width = info->width;
  source.videoConfig.height = info->height;
  source.videoConfig.frameRate = info->frameRate;
  source.audioSettings = options.audio;
  source.description = "DeckLink " + chosen->name;
  source.live = true;
  source.connect = [weak = std::weak_ptr(holder)](SendingSourceSignals signals) {
    const auto holder = weak.lock();
    if (!holder) return;
    holder->card->onFormatChange = [changed = std::move(signals.formatChanged)](std::int32_t, std::int32_t, double) {
      if (changed) changed();
    };
    // A capture that failed for good and the card's removal are one loss.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto lostOnce = [lost = std::move(signals.lost), told](const std::string& reason) {
      if (lost && !told->exchange(true)) lost(reason);
    };
    holder->card->onCaptureError = lostOnce;
    holder->watch = std::make_shared<CardRemovalWatch>(holder->chosen, lostOnce);
    holder->discovery = capture::QELDeckLinkDiscovery::create(holder->main.get(), holder->api);
    holder->discovery->setDelegate(holder->watch);
    holder->discovery->start();
  };
  // The card's source, keeping its holder alive.
  auto card = std::shared_ptr<capture::BlackmagicSource>(holder, holder->card.get());
  source.audio = card;
  source.video = std::move(card);
  return source;
}

}  // namespace qel::services::streamer
