// The output session: the static helpers, start with its undo, stop, and the
// small calls that read or set the running bridge.
#include "capture/decklink_output_device.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <mutex>

#include "capture/decklink/decklink_output_ownership.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_pixel_format.hpp"
#include "platform/decklink/decklink_result.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

// The handler and its lock, shared by the device and the callable installed
// on the bridge.
struct DeckLinkOutputDevice::CompletionSlot {
  platform::OrderedMutex lock{lock_rank::kDeckLinkOutputCompletion, "DeckLink output completion handler"};
  std::shared_ptr<const CompletionHandler> handler;  // guarded by lock

  // The copied shared pointer keeps the callable alive through the call even when another thread
  // replaces it meanwhile, so a replaced handler may still be finishing after the setter has
  // returned. A code that converts to no known result is dropped without reaching the handler.
  void deliver(std::uint32_t code) {
    const auto result = deckLinkFrameCompletionResultFromRaw(code);
    if (!result) return;
    std::shared_ptr<const CompletionHandler> current;
    {
      std::lock_guard guard(lock);
      current = handler;
    }
    if (current && *current) (*current)(*result);
  }
};

// The variant has two alternatives, so once the output error is ruled out the bridge error is the
// one held.
std::string describe(const DeckLinkAudioFailure& failure) {
  if (const auto* output = std::get_if<DeckLinkOutputError>(&failure)) return output->description();
  return std::get<BridgeError>(failure).description;
}

// Nothing is opened or claimed here. The owner id is made once per object and used for both claim
// and release, which lets the registry tell two outputs on the same card apart.
DeckLinkOutputDevice::DeckLinkOutputDevice(DeckLinkOutputConfig config, std::optional<QELDeckLinkDevice> device)
    : logger_(platform::logger("qel.capture.decklink.output")),
      config_(std::move(config)),
      completion_(std::make_shared<CompletionSlot>()),
      explicitDevice_(std::move(device)),
      outputOwner_(platform::Uuid::generate()) {
  logger_->info("DeckLink output configured: mode={} fmt={}", config_.displayModeValue.value_or(-1),
                config_.pixelFormat);
}

// A failed start has already undone itself, so only a running session leaves something for stop to
// do.
DeckLinkOutputDevice::~DeckLinkOutputDevice() { stop(); }

// --- static helpers ---

std::vector<QELDeckLinkDevice> DeckLinkOutputDevice::availableOutputDevices() {
  std::vector<QELDeckLinkDevice> devices;
  for (auto& device : QELDeckLinkDiscovery::create(nullptr)->getDevices()) {
    if (device.supportsOutput()) devices.push_back(std::move(device));
  }
  return devices;
}

// Opens a bridge of its own just for this query, apart from the one a running session holds.
std::vector<QELDisplayMode> DeckLinkOutputDevice::supportedDisplayModes(const QELDeckLinkDevice& device) {
  const auto bridge = QELDeckLinkOutputDevice::create(device);
  if (!bridge) return {};
  return bridge->getSupportedDisplayModes();
}

std::vector<DeckLinkOutputDevice::OutputConnection> DeckLinkOutputDevice::outputConnections(
    const QELDeckLinkDevice& device) {
  static constexpr std::array<OutputConnection, 6> kConnections{{
      {"SDI", 1},
      {"HDMI", 2},
      {"Optical SDI", 4},
      {"Component", 8},
      {"Composite", 16},
      {"S-Video", 32},
  }};
  const auto bits = device.supportedVideoOutputConnections();
  std::vector<OutputConnection> connections;
  for (const auto& connection : kConnections) {
    // The connections form a bit mask: a value of 5 has bits 1 and 4 set and yields SDI and
    // Optical SDI, in table order.
    if ((bits & connection.second) != 0) connections.push_back(connection);
  }
  return connections;
}

// An absent index and index 0 both leave the plain card key, while index 1 appends "/1". Start
// claims under this key, so a change here changes which outputs exclude each other.
std::string DeckLinkOutputDevice::deviceKey(const QELDeckLinkDevice& device) {
  auto key =
      deckLinkOutputDeviceKey(device.persistentID(), device.topologicalID(), device.modelName(), device.displayName());
  // Sub-devices of one card share its identifiers but are outputs of their
  // own: without the index the second would be refused as busy.
  if (const auto index = device.subDeviceIndex(); index && *index > 0) key += fmt::format("/{}", *index);
  return key;
}

std::expected<std::vector<std::int64_t>, DeckLinkOutputError> DeckLinkOutputDevice::candidateChannelCounts(
    const DeckLinkOutputConfig& config, std::int64_t maximumChannels) {
  const std::int64_t requested = config.audioChannelCount;
  std::vector<std::int64_t> candidates;
  // With fallback allowed, the request is rounded up to 2, 8 or 16 and the smaller counts follow
  // as second choices. A request for 6 gives 8 then 2; on a card with a maximum of 2 just the 2
  // survives.
  if (config.allowStereoFallback) {
    if (requested <= 2)
      candidates = {2};
    else if (requested <= 8)
      candidates = {8, 2};
    else
      candidates = {16, 8, 2};
  } else if (!config.sourceAudioLayout || requested == 16) {
    // Without a source layout no mix can be prepared when audio opens, so the requested count is
    // tried exactly as given.
    candidates = {requested};
  } else {
    // A known layout can be mixed, so the request moves to a single count of 2 or 8: 6 becomes 8.
    candidates = {requested <= 2 ? std::int64_t{2} : std::int64_t{8}};
  }
  // Erasing keeps the order, so the widest count that fits is still tried first. A lone candidate
  // of 16 against a maximum of 8 empties the list and becomes the error below.
  if (maximumChannels >= 1) std::erase_if(candidates, [&](std::int64_t n) { return n > maximumChannels; });
  if (candidates.empty()) {
    return std::unexpected(DeckLinkOutputError::formatMismatch(fmt::format(
        "This DeckLink device supports {} output audio channels, requested {}", maximumChannels, requested)));
  }
  return candidates;
}

// --- session ---

std::expected<void, DeckLinkOutputError> DeckLinkOutputDevice::start() {
  // The lock is held until start returns, so no other locked call sees a half-opened session.
  std::lock_guard guard(lock_);
  if (isRunning_) return std::unexpected(DeckLinkOutputError::of(DeckLinkOutputError::Kind::alreadyRunning));

  // A device given at construction wins; otherwise the cards are listed anew on each start, so the
  // choice can differ between sessions.
  std::optional<QELDeckLinkDevice> device = explicitDevice_;
  if (!device) {
    discovery_ = QELDeckLinkDiscovery::create(nullptr);
    for (const auto& candidate : discovery_->getDevices()) {
      if (candidate.supportsOutput()) {
        device = candidate;
        break;
      }
    }
  }
  if (!device) return std::unexpected(DeckLinkOutputError::of(DeckLinkOutputError::Kind::deviceNotFound));

  auto key = deviceKey(*device);
  // The claim comes before the bridge is opened, so an output that loses the card is refused
  // without touching it.
  if (!DeckLinkOutputOwnership::shared().claim(key, outputOwner_)) {
    return std::unexpected(DeckLinkOutputError::of(DeckLinkOutputError::Kind::deviceBusy));
  }
  // Recorded only after the claim succeeded: undoStart releases whatever is stored here.
  claimedDeviceID_ = std::move(key);

  // A card without an output or configuration interface opens no bridge;
  // going on without one would end in a refused start with nothing to say.
  auto bridge = QELDeckLinkOutputDevice::create(*device);
  // The bridge is still a local at this point, so undoStart has just the claim to give back. HDR
  // support is checked here, before any setting is applied or playback begins.
  if (!bridge || (config_.enableHDRMetadata && !bridge->supportsHDRMetadata())) {
    undoStart();
    return std::unexpected(DeckLinkOutputError::of(DeckLinkOutputError::Kind::outputNotSupported));
  }

  // From here on undoStart also shuts the bridge down, so each later failure has to go through it.
  bridgeDevice_ = std::move(bridge);
  bridgeDevice_->setEmbeddedTimecodeMode(static_cast<std::int32_t>(config_.embeddedTimecodeMode));
  // Installed before playback starts, so early completions find their way to the slot. The slot
  // outlives the session, so a handler set before start, or during an earlier session, stays in
  // effect.
  bridgeDevice_->setFrameCompletionHandler([slot = completion_](std::uint32_t code) { slot->deliver(code); });

  // A connection of 0 leaves the card's connector as it is; any other value must be accepted or
  // the start fails.
  if (config_.videoOutputConnection != 0 && !bridgeDevice_->setVideoOutputConnection(config_.videoOutputConnection)) {
    undoStart();
    return std::unexpected(
        DeckLinkOutputError::formatMismatch("The selected DeckLink connector cannot carry this output configuration"));
  }
  bridgeDevice_->setRec709TransformEnabled(config_.colorTransform == DeckLinkOutputColorTransform::rec709);

  // Cleared first, so a refusal leaves no state rather than the previous session's. Unlike the
  // connector, a refused Rec.2020 setting does not fail the start.
  rec2020Output_.reset();
  if (bridgeDevice_->setRec2020OutputEnabled(config_.enableRec2020Output)) {
    rec2020Output_ = config_.enableRec2020Output;
  } else {
    logger_->warn(
        "DeckLink device did not accept Rec.2020 output={}; frame metadata will still carry the requested "
        "colorspace",
        config_.enableRec2020Output ? "true" : "false");
  }

  const std::int64_t mode = config_.displayModeValue.value_or(platform::decklink::fourCC("Hp30"));
  if (auto started = bridgeDevice_->startPlayback(mode, static_cast<std::uint32_t>(config_.pixelFormat)); !started) {
    undoStart();
    return std::unexpected(DeckLinkOutputError::startFailed(started.error().description));
  }

  // Audio opens after video playback has started, so a failure here must also stop playback.
  // Having no candidate within the card's maximum fails the start; candidates that are all refused
  // inside openAudio do not, and the session then runs without audio.
  if (config_.enableAudio) {
    const auto candidates = candidateChannelCounts(config_, bridgeDevice_->maximumAudioChannels());
    if (!candidates) {
      undoStart();
      return std::unexpected(candidates.error());
    }
    openAudio(*candidates);
  }

  // Reached only on success, so a failed start keeps the counters of the previous session
  // readable.
  isRunning_ = true;
  scheduledFrameCount_ = 0;
  droppedFrameCount_ = 0;
  logger_->info("DeckLink output started on {}", device->displayName());
  return {};
}

// Takes the first count that can be both mixed and enabled. When none can, the active rate and
// count keep the zeros they had from construction or the last stop, which the audio calls read as
// audio not open. The caller holds the lock.
void DeckLinkOutputDevice::openAudio(const std::vector<std::int64_t>& candidates) {
  for (const std::int64_t channels : candidates) {
    std::optional<DeckLinkAudioMix> mix;
    // A mix is needed only when the count differs from the source's. It is made before the card is
    // asked, so a count that cannot be mixed is never enabled: a failed mix moves on to the next
    // candidate.
    if (config_.sourceAudioLayout && channels != config_.audioChannelCount) {
      auto made = DeckLinkAudioMix::make(*config_.sourceAudioLayout, channels);
      if (!made) {
        logger_->warn("DeckLink audio enable failed at {}ch: {}", channels, made.error().description());
        continue;
      }
      mix = std::move(*made);
    }
    const auto enabled = bridgeDevice_->enableAudioOutput(static_cast<std::int32_t>(config_.audioSampleRate),
                                                          static_cast<std::int32_t>(channels));
    if (!enabled) {
      logger_->warn("DeckLink audio enable failed at {}ch: {}", channels, enabled.error().description);
      continue;
    }
    // Stored only once the card has accepted the count, so mix, rate and count describe the same
    // open stream.
    audioMix_ = std::move(mix);
    activeAudioSampleRate_ = config_.audioSampleRate;
    activeAudioChannelCount_ = channels;
    return;
  }
}

// Shared by stop and the failure paths of start; the caller holds the lock. Both halves test what
// exists, so it works from any stage of a start. The claim is released last, so that no other
// output can claim the card while this session is still shutting its bridge down.
void DeckLinkOutputDevice::undoStart() {
  if (bridgeDevice_) {
    bridgeDevice_->stopPlayback();
    bridgeDevice_->disableAudioOutput();
    bridgeDevice_->setFrameCompletionHandler({});
    bridgeDevice_.reset();
  }
  if (claimedDeviceID_) {
    DeckLinkOutputOwnership::shared().release(*claimedDeviceID_, outputOwner_);
    claimedDeviceID_.reset();
  }
}

void DeckLinkOutputDevice::stop() {
  std::lock_guard guard(lock_);
  if (!isRunning_) return;
  undoStart();
  isRunning_ = false;
  // Zero marks audio as closed: isAudioActive and acceptsAudio then refuse any positive rate.
  activeAudioSampleRate_ = 0;
  activeAudioChannelCount_ = 0;
  audioMix_.reset();
  logger_->info("DeckLink output stopped. Scheduled: {}, Dropped: {}", scheduledFrameCount_, droppedFrameCount_);
}

bool DeckLinkOutputDevice::isRunning() const {
  std::lock_guard guard(lock_);
  return isRunning_;
}

// Reads only the configuration, which is const after construction, so it needs no lock.
bool DeckLinkOutputDevice::usesRGB10Output() const { return config_.pixelFormat == DeckLinkPixelFormat::rgb10; }

bool DeckLinkOutputDevice::supportsDisplayMode(std::int64_t displayMode, std::int32_t pixelFormat) {
  std::lock_guard guard(lock_);
  // Without a bridge there is no card to ask, so before start and after stop the answer is false
  // for any mode.
  if (!bridgeDevice_) return false;
  return bridgeDevice_->supportsDisplayMode(displayMode, static_cast<std::uint32_t>(pixelFormat),
                                            config_.videoOutputConnection);
}

bool DeckLinkOutputDevice::acceptsAudio(std::int64_t sampleRate, std::int64_t channelCount) {
  if (sampleRate <= 0 || channelCount <= 0) return !config_.enableAudio;
  // Compared with the configured source count, not with what the card opened: with 6 configured
  // and 8 opened, a 6-channel source fits and an 8-channel one does not.
  if (channelCount != config_.audioChannelCount) return false;
  std::lock_guard guard(lock_);
  return activeAudioChannelCount_ > 0 && sampleRate == activeAudioSampleRate_;
}

bool DeckLinkOutputDevice::isAudioActive(std::int64_t sampleRate) {
  std::lock_guard guard(lock_);
  return activeAudioChannelCount_ > 0 && sampleRate == activeAudioSampleRate_;
}

void DeckLinkOutputDevice::setHardwareFrameCompletionHandler(CompletionHandler handler) {
  // Made and dropped outside the lock: a callable's captures may run anything
  // when they go.
  std::shared_ptr<const CompletionHandler> replacement;
  // An empty callable leaves the replacement null, so the swap below removes the current handler.
  if (handler) replacement = std::make_shared<const CompletionHandler>(std::move(handler));
  {
    std::lock_guard guard(completion_->lock);
    std::swap(completion_->handler, replacement);
  }
}

std::optional<DeckLinkHardwareTiming> DeckLinkOutputDevice::hardwareTiming() {
  std::lock_guard guard(lock_);
  if (!bridgeDevice_) return std::nullopt;
  const auto duration = bridgeDevice_->frameDuration();
  // The duration's timescale is used in the next call, so an invalid or non-positive duration ends
  // here.
  if (!duration.isNumeric() || duration.value <= 0) return std::nullopt;
  // Asked in the duration's own timescale so both times share one unit: with a duration of
  // 1001/30000 the stream time is counted in 30000ths too.
  const auto streamTime = bridgeDevice_->scheduledStreamTime(duration.timescale);
  if (!streamTime.isNumeric()) return std::nullopt;
  return DeckLinkHardwareTiming{streamTime, duration};
}

platform::MediaTime DeckLinkOutputDevice::nextVideoFrameTime() {
  std::lock_guard guard(lock_);
  return bridgeDevice_ ? bridgeDevice_->nextVideoFrameTime() : platform::MediaTime::invalid();
}

platform::MediaTime DeckLinkOutputDevice::scheduledStreamTime(std::int32_t timescale) {
  std::lock_guard guard(lock_);
  return bridgeDevice_ ? bridgeDevice_->scheduledStreamTime(timescale) : platform::MediaTime::invalid();
}

std::expected<void, BridgeError> DeckLinkOutputDevice::startScheduledPlaybackIfReady() {
  std::lock_guard guard(lock_);
  // No bridge means nothing to start, which counts as success.
  if (!bridgeDevice_) return {};
  return bridgeDevice_->startScheduledPlaybackIfReady();
}

std::expected<void, DeckLinkOutputError> DeckLinkOutputDevice::flushBufferedAudio() {
  std::lock_guard guard(lock_);
  if (bridgeDevice_ && !bridgeDevice_->flushBufferedAudio()) {
    return std::unexpected(DeckLinkOutputError::scheduleFailed("Could not flush queued DeckLink audio"));
  }
  return {};
}

void DeckLinkOutputDevice::setAudioDelay(double milliseconds) {
  std::lock_guard guard(lock_);
  // The value is not remembered without a bridge, so it has to be set after start.
  if (bridgeDevice_) bridgeDevice_->setAudioDelayMilliseconds(milliseconds);
}

DeckLinkOutputStatistics DeckLinkOutputDevice::statistics() {
  std::lock_guard guard(lock_);
  DeckLinkOutputStatistics statistics{.scheduled = scheduledFrameCount_, .dropped = droppedFrameCount_};
  if (bridgeDevice_) {
    // Adds frames lost on air to those that failed to schedule: 3 failed and 2 lost on air give 5.
    // After stop the bridge's share is gone and just the session's own counts remain.
    statistics.dropped += bridgeDevice_->droppedOnAirFrameCount();
    statistics.late = bridgeDevice_->lateFrameCount();
    statistics.buffered = bridgeDevice_->bufferedVideoFrameCount();
  }
  return statistics;
}

}  // namespace qel::capture
