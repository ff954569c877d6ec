// The DeckLink output's controls: the card list and the selection of card,
// mode, pixel format and connector, the start sequence with its refusals,
// the restarts the pane's choices cause, the HDR metadata switch, the stop,
// the removal watch that stops the output when its card leaves, and the
// published counters.
//
// Threads: the main loop. The video state lock is taken alone (the colour
// read and the source format); the programme's audio figures come through
// the publisher, whose audio state lock is let go before the DeckLink
// output lock is taken. A card is stopped only after the lock is let go.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/deck_link_output_discovery_observer.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/video_road/player_video_state.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/qel_decklink_discovery.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_frame_rate_matcher.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "capture/player_decklink_hdr_preference.hpp"
#include "color/color_configuration.hpp"
#include "core/review_frame_reference.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_presenter.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

using capture::DeckLinkPixelFormat;
using capture::DeckLinkVideoFormat;

// Combined with a denominator of 1, so a source without a usable rate is matched as 25 frames per
// second.
constexpr std::int32_t kSourceFallbackRateNumerator = 25;
// The size looked for when a card is picked. The rate plays no part there; with automatic
// configuration on, the start picks a mode again once a source format is known.
constexpr std::int64_t kPreferredModeWidth = 1920;
constexpr std::int64_t kPreferredModeHeight = 1080;

constexpr std::string_view kWatermarkRefusal =
    "DeckLink output is unavailable while traceable viewer watermarking is active.";
constexpr std::string_view kSelectDeviceRefusal = "Select a DeckLink output device.";
constexpr std::string_view kSelectModeRefusal = "Select a DeckLink display mode.";
constexpr std::string_view kRGBLUTRefusal =
    "Turn off the external-output LUT or choose Preview Only to use 10-bit RGB DeckLink output.";
// Unlike the refusals above, this one is shown behind kStartFailedPrefix, because it is found only
// after the card has been started: "DeckLink output failed: Could not open the requested DeckLink
// audio output."
constexpr std::string_view kAudioRefusal = "Could not open the requested DeckLink audio output.";
constexpr std::string_view kStartFailedPrefix = "DeckLink output failed: ";
// Starts with a space because it is appended directly to a card's name, giving for example "The
// DeckLink device disconnected. Reconnect it or select another DeckLink device."
constexpr std::string_view kDisconnectedSuffix = " disconnected. Reconnect it or select another DeckLink device.";
constexpr std::string_view kSDRConversionNote = " \u00b7 HDR sources convert to Rec.709 SDR";

// Wide primaries alone do not count as HDR here: a Rec.2020 picture with an SDR transfer answers
// false, and the start sequence handles it separately.
bool isHDRTransfer(color::TransferFunction transfer) {
  return transfer == color::TransferFunction::pq || transfer == color::TransferFunction::hlg;
}

// The colour the outputs carry for a target; none for Match Source before
// any colour arrived.
std::optional<color::ColorConfiguration> outputColorConfiguration(
    PlayerOutputColorTarget target, const std::optional<color::ColorConfiguration>& received) {
  using core::VTColorPrimaries;
  using core::VTMatrixCoefficients;
  using core::VTTransferFunction;
  // The fixed targets ignore the received colour and so have an answer before any picture arrives.
  // An empty result is possible only through the received value, and the start then falls back to
  // the last detected transfer.
  switch (target) {
    case PlayerOutputColorTarget::matchSource: return received;
    case PlayerOutputColorTarget::rec709SDR: return color::ColorConfiguration();
    case PlayerOutputColorTarget::rec2020PQ:
      return color::ColorConfiguration(core::VideoColorContract{
          VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
    case PlayerOutputColorTarget::rec2020HLG:
      return color::ColorConfiguration(core::VideoColorContract{
          VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc, core::SignalRange::video});
  }
  return received;
}

// An absent identity matches no card, so callers may pass the running identity without testing it
// first.
bool sameIdentity(const std::optional<capture::DeviceIdentity>& identity, const capture::QELDeckLinkDevice& device) {
  return identity && capture::DeviceIdentity::from(device) == identity;
}

// Indices are signed because -1 means no selection. The sign is tested first, so the cast sees
// only values from 0 up; an empty list rejects every index.
bool isValidIndex(std::int64_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

// Whatever is neither rgb10 nor yuv10 gets the 8-bit label, so a further pixel format needs its
// own test here to be named correctly.
std::string_view deckLinkFormatLabel(std::int32_t pixelFormat) {
  if (pixelFormat == DeckLinkPixelFormat::rgb10) return "10-bit RGB 4:4:4";
  if (pixelFormat == DeckLinkPixelFormat::yuv10) return "10-bit 4:2:2";
  return "8-bit 4:2:2";
}

// An empty transfer equals neither HDR curve and reads as SDR. The start relies on this: it passes
// a transfer only when the signal really goes out as HDR.
std::string_view dynamicRangeLabel(std::optional<color::TransferFunction> transfer) {
  if (transfer == color::TransferFunction::pq) return "HDR PQ";
  if (transfer == color::TransferFunction::hlg) return "HDR HLG";
  return "SDR";
}

// Zero is refused as well as negative and oversized values, which keeps a zero denominator out of
// the rates built from it and makes the later narrowing cast lossless.
bool fitsPositiveInt32(std::int64_t value) { return value >= 1 && value <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

// ---- Cards and selection ----

void PlayerOutputs::refreshDeckLinkDevices() {
  // Asks for the cards again while keeping the same card selected by identity, since its position
  // may change. The running card comes first, then the selected one; only when neither is found
  // does the selection fall back to the first card.
  auto& state = links_.publisher.published();
  // 1-2. The running output's card, when there is one.
  const auto runningIdentity = deckLink_.with([](const PlayerDeckLinkOutputState& output) {
    std::optional<capture::DeviceIdentity> identity;
    if (output.deckLinkVideoFormat) identity = output.deckLinkVideoFormat->deviceIdentity();
    return identity;
  });
  // An output marked as enabled but without a format state offers no identity to follow, so the
  // list and the selection are left as they are.
  if (state.isDeckLinkOutputEnabled.value() && !runningIdentity) return;

  // 3. The identity to keep, and the running card's name while the old list
  // still has it.
  std::optional<capture::DeviceIdentity> keep = runningIdentity;
  // The selected identity and the running card's name must be taken from this list before the new
  // one is published below, because a card that has left is no longer in the new list.
  const auto& previous = state.deckLinkOutputDevices.value();
  const auto selected = state.selectedDeckLinkDeviceIndex.value();
  if (!keep && isValidIndex(selected, previous.size()))
    keep = capture::DeviceIdentity::from(previous[static_cast<std::size_t>(selected)]);
  std::string runningName = "The DeckLink device";
  if (const auto running =
          std::ranges::find_if(previous, [&](const auto& device) { return sameIdentity(runningIdentity, device); });
      running != previous.end())
    runningName = running->displayName();

  // 4.
  state.deckLinkOutputDevices.set(capture::DeckLinkOutputDevice::availableOutputDevices());
  const auto& devices = state.deckLinkOutputDevices.value();

  // 5.
  if (keep) {
    const auto found = std::ranges::find_if(devices, [&](const auto& device) { return sameIdentity(keep, device); });
    if (found != devices.end()) {
      // Only the index and the HDR capability are renewed. If the card moved from place 0 to place
      // 1 the index becomes 1, while its modes, connector and automatic or manual choice stay.
      // Going through applyDeckLinkDeviceSelection instead would throw a manual mode choice away.
      state.selectedDeckLinkDeviceIndex.set(found - devices.begin());
      state.deckLinkSupportsHDRMetadata.set(found->supportsHDRMetadata());
      return;
    }
    if (runningIdentity) {
      // The running card has gone: the output stops with the same words the
      // removal watch would show, never silently.
      stopDeckLinkOutput();
      applyDeckLinkDeviceSelection(devices.empty() ? -1 : 0);
      // Set after the stop and the new selection, so the notice is the last word; the name was
      // saved from the old list.
      state.errorMessage.set(runningName + std::string(kDisconnectedSuffix));
      return;
    }
  }
  // 6.
  applyDeckLinkDeviceSelection(devices.empty() ? -1 : 0);
}

// Publishes a card together with everything that depends on it: HDR capability, modes and
// connectors. An index outside the list, -1 included, clears them all. It neither stops nor starts
// an output, so a caller with one running must do that around this call.
void PlayerOutputs::applyDeckLinkDeviceSelection(std::int64_t index) {
  auto& state = links_.publisher.published();
  const auto& devices = state.deckLinkOutputDevices.value();
  if (!isValidIndex(index, devices.size())) {
    state.selectedDeckLinkDeviceIndex.set(-1);
    state.deckLinkSupportsHDRMetadata.set(false);
    state.deckLinkDisplayModes.set({});
    state.selectedDisplayModeIndex.set(-1);
    state.deckLinkConnections.set({});
    state.selectedVideoConnection.set(0);
    return;
  }
  const auto device = devices[static_cast<std::size_t>(index)];
  state.selectedDeckLinkDeviceIndex.set(index);
  // A mode index chosen by hand belongs to the previous card's list and may mean another mode
  // here, so a new card begins with automatic configuration.
  state.deckLinkAutoConfig.set(true);
  state.deckLinkSupportsHDRMetadata.set(device.supportsHDRMetadata());

  auto modes = capture::DeckLinkOutputDevice::supportedDisplayModes(device);
  // The first 1920 by 1080 mode wins, otherwise the first mode, and -1 if there is none. For sizes
  // 720x486, 1280x720, 1920x1080 the index is 2.
  std::int64_t modeIndex = modes.empty() ? -1 : 0;
  const auto preferred = std::ranges::find_if(modes, [](const capture::QELDisplayMode& mode) {
    return mode.width == kPreferredModeWidth && mode.height == kPreferredModeHeight;
  });
  if (preferred != modes.end()) modeIndex = preferred - modes.begin();
  // The index is worked out before this move, which leaves the local list and its iterators
  // unusable.
  state.deckLinkDisplayModes.set(std::move(modes));
  state.selectedDisplayModeIndex.set(modeIndex);

  std::vector<DeckLinkConnectionOption> connections;
  for (const auto& [label, value] : capture::DeckLinkOutputDevice::outputConnections(device))
    connections.push_back(DeckLinkConnectionOption{std::string(label), value});
  // The connector labelled SDI is preferred wherever it stands in the list; without one the first
  // is taken, and 0 when the card reports none. As with the modes, the value is read before the
  // list is moved away.
  std::int64_t connection = connections.empty() ? 0 : connections.front().value;
  const auto sdi = std::ranges::find_if(connections, [](const auto& option) { return option.label == "SDI"; });
  if (sdi != connections.end()) connection = sdi->value;
  state.deckLinkConnections.set(std::move(connections));
  state.selectedVideoConnection.set(connection);
}

// With the output off this only changes the selection. With it on, the old card is stopped before
// the selection changes and the new one is started afterwards; if that start is refused, the
// output stays off with the reason published.
void PlayerOutputs::selectDeckLinkDevice(std::int64_t index) {
  if (!links_.publisher.published().isDeckLinkOutputEnabled.value()) {
    applyDeckLinkDeviceSelection(index);
    return;
  }
  stopDeckLinkOutput();
  applyDeckLinkDeviceSelection(index);
  startDeckLinkOutput(currentSourceVideoFormat(), std::nullopt, std::nullopt);
}

void PlayerOutputs::enableDeckLinkOutput() {
  startDeckLinkOutput(currentSourceVideoFormat(), std::nullopt, std::nullopt);
}

std::optional<DeckLinkVideoFormat> PlayerOutputs::currentSourceVideoFormat() {
  // Reads the reference and the bit depth in one hold of the video state lock, so they belong
  // together. The lock is free again before the start sequence goes on to other locks.
  return links_.video.with([](const PlayerVideoState& video) {
    return deckLinkSourceFormat(video.reviewSourceReference, kSourceFallbackRateNumerator,
                                video.advertisedVideoBitDepth);
  });
}

// ---- The start sequence ----

void PlayerOutputs::startDeckLinkOutput(std::optional<DeckLinkVideoFormat> source,
                                        std::optional<DeckLinkOutputChoice> choice,
                                        std::optional<capture::DeckLinkOutputFormatState> previous) {
  auto& state = links_.publisher.published();
  // Publishes the reason and marks the output as off. It stops no card itself: the early refusals
  // come before a card is created, and the last one stops the card before calling this.
  const auto refuse = [&state](std::string text) {
    state.errorMessage.set(std::move(text));
    state.isDeckLinkOutputEnabled.set(false);
  };

  // 1-2.
  if (state.viewerWatermarkPolicy.value().enabled) return refuse(std::string(kWatermarkRefusal));
  const auto deviceIndex = state.selectedDeckLinkDeviceIndex.value();
  if (!isValidIndex(deviceIndex, state.deckLinkOutputDevices.value().size()))
    return refuse(std::string(kSelectDeviceRefusal));
  const auto device = state.deckLinkOutputDevices.value()[static_cast<std::size_t>(deviceIndex)];

  // 3. The output's colour, and whether it asks for HDR.
  struct ColourRead {
    std::optional<color::ColorConfiguration> output;
    color::TransferFunction lastDetected = color::TransferFunction::srgb;
    bool lutToOutputs = false;
  };
  // The target, received colour, transfer and LUT flag are copied out in a single hold, so the
  // decisions below work on one consistent moment and need no lock.
  const auto colour = links_.video.with([](const PlayerVideoState& video) {
    return ColourRead{outputColorConfiguration(video.outputColorTargetForCallback, video.receivedColorConfig),
                      video.lastDetectedTransfer, video.applyLUTToExternalOutputs};
  });
  // outputHDR asks for an HDR signal, while forcedSDR, despite its name, only bars the plain
  // Rec.2020 flag in step 9. A LUT on the outputs gives false and true, HDR colour gives true and
  // true, SDR colour gives false and false.
  bool outputHDR = false;
  bool forcedSDR = false;
  if (colour.lutToOutputs) {
    forcedSDR = true;
  } else if (source && source->requiresHDR) {
    outputHDR = forcedSDR = true;
  } else if (!colour.output) {
    // No colour has been received yet for Match Source, so the last detected transfer decides.
    outputHDR = forcedSDR = isHDRTransfer(colour.lastDetected);
  } else {
    outputHDR = forcedSDR = isHDRTransfer(colour.output->transfer);
  }

  // 4. Mode and pixel format.
  const auto& modes = state.deckLinkDisplayModes.value();
  const auto connection = state.selectedVideoConnection.value();
  // An explicit choice bypasses the search below, even with automatic configuration on. The mode
  // index is still checked against the list in step 6.
  if (choice) {
    state.selectedDisplayModeIndex.set(choice->modeIndex);
    state.selectedPixelFormat.set(choice->pixelFormat);
  } else if (state.deckLinkAutoConfig.value()) {
    // If the card cannot be opened for queries, or supports none of the formats tried, the earlier
    // mode and pixel format remain selected and the start goes on with them.
    if (const auto bridge = capture::QELDeckLinkOutputDevice::create(device)) {
      std::vector<DeckLinkVideoFormat> formats;
      formats.reserve(modes.size());
      for (const auto& mode : modes) formats.push_back(DeckLinkVideoFormat::fromDisplayMode(mode));
      // The order of yuvFormats is the order of preference: the first format with a usable mode
      // ends the search, even if a later one would offer a closer rate.
      for (const auto format : DeckLinkPixelFormat::yuvFormats) {
        const auto supported = [&](std::int64_t index) {
          return bridge->supportsDisplayMode(modes[static_cast<std::size_t>(index)].displayMode,
                                             static_cast<std::uint32_t>(format), connection);
        };
        bool taken = false;
        // Without a source there is nothing to match, so the current mode is kept and only the
        // pixel format is searched for. The index is checked before the query because it is used
        // to reach into the mode list.
        if (!source) {
          const auto current = state.selectedDisplayModeIndex.value();
          taken = isValidIndex(current, modes.size()) && supported(current);
        } else if (const auto best = capture::DeckLinkFrameRateMatcher::bestModeIndex(formats, *source, supported)) {
          state.selectedDisplayModeIndex.set(*best);
          taken = true;
        }
        if (taken) {
          state.selectedPixelFormat.set(format);
          break;
        }
      }
    }
  }
  // Read only now, because the choice or the search above may have just changed it; the same holds
  // for the mode index below.
  const auto pixelFormat = state.selectedPixelFormat.value();

  // 5-6.
  if (pixelFormat == DeckLinkPixelFormat::rgb10 && state.lutEnabled.value() &&
      state.lutScope.value() == PlayerLUTScope::previewAndOutput)
    return refuse(std::string(kRGBLUTRefusal));
  const auto modeIndex = state.selectedDisplayModeIndex.value();
  if (!isValidIndex(modeIndex, modes.size())) return refuse(std::string(kSelectModeRefusal));
  const auto mode = modes[static_cast<std::size_t>(modeIndex)];
  const auto modeFormat = DeckLinkVideoFormat::fromDisplayMode(mode);

  // 7. A size that does not fit the mode.
  std::optional<std::string> mismatch;
  // With automatic configuration the start goes on despite the different size and the message is
  // published at the end as a notice. With a mode chosen by hand the same message is a refusal.
  if (source && !source->hasSameSize(modeFormat)) {
    mismatch = capture::deckLinkModeMismatchMessage(*source, modeFormat);
    if (!state.deckLinkAutoConfig.value()) return refuse(*mismatch);
  }

  // 8. The audio the card opens for; the audio state lock is let go
  // before the output's own is taken.
  const auto channels = links_.publisher.programmeAudio().channels;
  const auto layout = deckLink_.with([](const PlayerDeckLinkOutputState& output) { return output.sound.layout(); });

  // 9.
  const bool supportsHDR = device.supportsHDRMetadata();
  bool signalIsHDR = false;
  bool rec2020 = false;
  // An HDR signal needs a capable card, HDR colour and 10-bit YUV. HDR colour with 8-bit YUV or
  // RGB therefore sets neither flag, and on a card without HDR support forcedSDR keeps Rec.2020
  // off. SDR colour with Rec.2020 primaries still sets rec2020 alone.
  if (supportsHDR && outputHDR) {
    signalIsHDR = rec2020 = pixelFormat == DeckLinkPixelFormat::yuv10;
  } else {
    rec2020 = !forcedSDR && colour.output && colour.output->primaries == color::ColorPrimaries::rec2020;
  }

  // 10.
  std::optional<capture::AudioChannelLayoutTag> sourceLayout;
  if (layout) sourceLayout = static_cast<capture::AudioChannelLayoutTag>(*layout);
  // Audio is enabled only when the programme has channels. The metadata flag follows the card, the
  // user's switch and the pixel format, not the colour found above, whereas the Rec.2020 flag
  // comes from step 9.
  const capture::DeckLinkOutputConfig config{
      .displayModeValue = mode.displayMode,
      .pixelFormat = pixelFormat,
      .enableAudio = channels > 0,
      .audioSampleRate = kDeckLinkAudioRate,
      .audioChannelCount = channels,
      .sourceAudioLayout = sourceLayout,
      .allowStereoFallback = true,
      .allowDiscreteAudioRouting = false,
      .enableHDRMetadata = supportsHDR && state.deckLinkHDREnabled.value() && pixelFormat == DeckLinkPixelFormat::yuv10,
      .enableRec2020Output = rec2020,
      .videoOutputConnection = connection,
      .colorTransform = capture::DeckLinkOutputColorTransform::passthrough,
      .embeddedTimecodeMode = capture::DeckLinkEmbeddedTimecodeMode::off};
  // The card is claimed and started with no lock held: only the frame
  // path's schedule and the sound call it under a lock, their own.
  assertNoViewModelLockHeld();
  auto output = capture::DeckLinkOutputDevice::create(config, device);
  // The card reports completions on its own thread while the frame path
  // holds the DeckLink output lock: a handler must never need a lock of the
  // outputs or the view model.
  output->setHardwareFrameCompletionHandler(
      [](capture::DeckLinkFrameCompletionResult) { assertNoViewModelLockHeld(); });
  std::optional<std::string> failure;
  // The audio check runs only after a successful start. Either failure ends in the same stop, so a
  // card that started but cannot take the audio is not left running behind a refusal.
  if (auto started = output->start(); !started) {
    failure = started.error().description();
  } else if (!output->acceptsAudio(kDeckLinkAudioRate, channels)) {
    failure = std::string(kAudioRefusal);
  }
  if (failure) {
    output->stop();
    return refuse(std::string(kStartFailedPrefix) + *failure);
  }

  // 11.
  auto formatState = previous ? std::move(*previous)
                              : capture::DeckLinkOutputFormatState(source.value_or(modeFormat), modeFormat,
                                                                   state.deckLinkAutoConfig.value(), pixelFormat,
                                                                   capture::DeviceIdentity::from(device), supportsHDR);
  formatState.clearRestartPending();
  // Copied out here because the state is moved into the shared object below, while the removal
  // watch still needs the identity.
  const auto identity = formatState.deviceIdentity();

  // 12. installDeckLinkOutput.
  {
    // Card, format state and HDR flag change in one hold, so a reader under the lock never sees
    // the new card with the old format. The sound state is reset first because it belongs to the
    // previous output.
    auto locked = deckLink_.lock();
    locked->sound.reset();
    locked->deckLinkOutput = output;
    locked->deckLinkVideoFormat = std::make_shared<capture::DeckLinkOutputFormatState>(std::move(formatState));
    locked->deckLinkHDRForCallback = state.deckLinkHDREnabled.value();
  }
  deckLinkVideoFailureReported_ = false;
  // Must follow the installation: the watch remembers the card it finds installed and later
  // compares against it.
  startDeckLinkDiscovery(identity);
  state.isDeckLinkOutputEnabled.set(true);
  installDeckLinkExternalPlayout();

  // 13-14.
  std::optional<color::TransferFunction> transfer;
  // Match Source without a received colour takes its label from the detected transfer, the same
  // value that decided for HDR in step 3.
  if (signalIsHDR) transfer = colour.output ? colour.output->transfer : colour.lastDetected;
  std::string summary = deckLinkSignalSummaryText(mode, pixelFormat, transfer);
  if (!supportsHDR) summary += kSDRConversionNote;
  state.deckLinkSignalSummary.set(std::move(summary));
  // Without a mismatch this sets an empty message, which clears an error left from an earlier
  // attempt.
  state.errorMessage.set(std::move(mismatch));
}

// Does nothing while the output is off, so the select methods can call it unconditionally; their
// choice is then simply used at the next start.
void PlayerOutputs::restartDeckLinkOutput() {
  if (!links_.publisher.published().isDeckLinkOutputEnabled.value()) return;
  stopDeckLinkOutput();
  startDeckLinkOutput(currentSourceVideoFormat(), std::nullopt, std::nullopt);
}

// Automatic configuration has to be switched off before the restart, or the search in the start
// sequence could replace the chosen mode at once. An index outside the list changes nothing.
void PlayerOutputs::selectDisplayMode(std::int64_t index) {
  auto& state = links_.publisher.published();
  if (!isValidIndex(index, state.deckLinkDisplayModes.value().size())) return;
  state.selectedDisplayModeIndex.set(index);
  state.deckLinkAutoConfig.set(false);
  restartDeckLinkOutput();
}

void PlayerOutputs::selectPixelFormat(std::int32_t pixelFormat) {
  links_.publisher.published().selectedPixelFormat.set(pixelFormat);
  links_.publisher.published().deckLinkAutoConfig.set(false);
  restartDeckLinkOutput();
}

// Automatic configuration is left as it is: when on, the restart searches again and asks the card
// about modes on the new connector.
void PlayerOutputs::selectVideoConnection(std::int64_t connection) {
  links_.publisher.published().selectedVideoConnection.set(connection);
  restartDeckLinkOutput();
}

void PlayerOutputs::enableDeckLinkAutoConfig() {
  // Already being on is no change, and returning here spares a running output an interruption.
  if (links_.publisher.published().deckLinkAutoConfig.value()) return;
  links_.publisher.published().deckLinkAutoConfig.set(true);
  restartDeckLinkOutput();
}

// Takes effect without a restart, through the flag kept under the output lock. Ignored for a card
// without HDR metadata. If saving fails, that is only logged and the choice still applies now.
void PlayerOutputs::setDeckLinkHDREnabled(bool enabled) {
  auto& state = links_.publisher.published();
  if (!state.deckLinkSupportsHDRMetadata.value()) return;
  state.deckLinkHDREnabled.set(enabled);
  if (auto saved = capture::PlayerDeckLinkHDRPreference::save(enabled, *links_.runtime.standardDefaults); !saved)
    platform::logger("qel.app.playback")->warn("[Player] Could not save the DeckLink HDR choice");
  deckLink_.with([enabled](PlayerDeckLinkOutputState& output) { output.deckLinkHDRForCallback = enabled; });
}

// ---- The removal watch ----

void PlayerOutputs::startDeckLinkDiscovery(std::optional<capture::DeviceIdentity> identity) {
  // Watches for one card only, so a start without an identity gets no watch. The card is held
  // weakly, which lets it go away normally while the watch or a queued task still exists.
  assertOnMainLoop();
  if (!identity) return;
  auto observer = std::make_shared<DeckLinkOutputDiscoveryObserver>();
  const auto device = deckLink_.with([](const PlayerDeckLinkOutputState& output) {
    return std::weak_ptr<capture::DeckLinkOutputDevice>(output.deckLinkOutput);
  });
  observer->onRemoved = [identity, weakSelf = weak_from_this(), owner = links_.owner, device,
                         loop = links_.runtime.mainLoop](const capture::QELDeckLinkDevice& removed) {
    if (capture::DeviceIdentity::from(removed) != identity) return;
    // The stop is handed to a task on the main loop, since it touches main loop state and drops
    // the very observer that holds this handler. The name is copied because the removed card is
    // only borrowed for the call.
    launchIsolatedTask(*loop, [weakSelf, owner, device, name = removed.displayName()] {
      // The owner is locked first and held to the end of the task, so the outputs are not torn
      // down halfway through the stop.
      const auto keepOwner = owner.lock();
      const auto self = keepOwner ? weakSelf.lock() : nullptr;
      const auto output = device.lock();
      if (!self || !output) return;
      const auto running =
          self->deckLink_.with([](const PlayerDeckLinkOutputState& state) { return state.deckLinkOutput; });
      // Compares the card objects, not the identities. If the output was restarted before this
      // task ran, even on the same card, the notice belongs to an earlier output and must not stop
      // the new one.
      if (running != output) return;
      self->stopDeckLinkOutput();
      // Runs after the stop, when no running identity is left, so the refresh merely selects
      // another card if this one is missing. The message is set last.
      self->refreshDeckLinkDevices();
      self->links_.publisher.published().errorMessage.set(name + std::string(kDisconnectedSuffix));
    });
  };
  auto discovery = capture::QELDeckLinkDiscovery::create(links_.runtime.mainLoop.get());
  discovery->setDelegate(observer);
  discovery->start();
  // An earlier watch is stopped before its last reference here is replaced. The observer is kept
  // beside the discovery, and both are dropped together in stopDeckLinkDiscovery.
  if (deckLinkDiscovery_) deckLinkDiscovery_->stop();
  deckLinkDiscovery_ = std::move(discovery);
  deckLinkDiscoveryObserver_ = std::move(observer);
}

void PlayerOutputs::stopDeckLinkDiscovery() {
  assertOnMainLoop();
  if (deckLinkDiscovery_) deckLinkDiscovery_->stop();
  deckLinkDiscovery_.reset();
  deckLinkDiscoveryObserver_.reset();
}

bool PlayerOutputs::isWatchingDeckLinkRemoval() const {
  assertOnMainLoop();
  return deckLinkDiscovery_ || deckLinkDiscoveryObserver_;
}

// ---- Stop, statistics and reports ----

void PlayerOutputs::stopDeckLinkOutput() {
  // Frames are cut off first: the tap is removed from the presenter, then the playout it returned
  // is stopped, and only later the card they fed. With nothing running these steps are skipped and
  // just the state is reset.
  auto playout = links_.presenter.setTap(media::VideoPresenter::Tap::deckLink, nullptr);
  if (playout) playout->stop();
  stopDeckLinkDiscovery();
  // The device is taken out under the lock and stopped after it: its stop
  // waits for a delivery that may itself be waiting for the lock.
  std::shared_ptr<capture::DeckLinkOutputDevice> device;
  {
    auto output = deckLink_.lock();
    output->sound.reset();
    // The exchange leaves null behind, so a frame or sound call that gets the lock next finds no
    // card, while the local reference keeps the device alive for its stop.
    device = std::exchange(output->deckLinkOutput, nullptr);
    output->deckLinkVideoFormat.reset();
  }
  if (device) {
    assertNoViewModelLockHeld();
    device->stop();
  }
  deckLinkVideoFailureReported_ = false;
  auto& state = links_.publisher.published();
  // The selection and the error message are left alone, so a restart finds the same choices and
  // callers can set their own notice afterwards.
  state.isDeckLinkOutputEnabled.set(false);
  state.deckLinkSignalSummary.set("");
  state.deckLinkOutputStats.set(OutputCounters{});
}

void PlayerOutputs::refreshDeckLinkOutputStats() {
  // Read under the lock, published after it: the publication runs observers.
  const auto statistics =
      deckLink_.with([](const PlayerDeckLinkOutputState& output) -> std::optional<capture::DeckLinkOutputStatistics> {
        if (!output.deckLinkOutput) return std::nullopt;
        return output.deckLinkOutput->statistics();
      });
  // Without a card nothing is published; the zeroed counters from the stop remain.
  if (!statistics) return;
  links_.publisher.published().deckLinkOutputStats.set(OutputCounters{.scheduled = statistics->scheduled,
                                                                      .dropped = statistics->dropped,
                                                                      .late = statistics->late,
                                                                      .buffered = statistics->buffered});
}

// True only while the output is off, a card without HDR metadata is selected and the target colour
// is HDR. A LUT applied to the outputs answers false, matching the start sequence, which then asks
// for no HDR. For example, Match Source with an active HDR picture gives true.
bool PlayerOutputs::deckLinkOutputIsSDROnly() const {
  const auto& state = links_.publisher.published();
  const auto index = state.selectedDeckLinkDeviceIndex.value();
  if (index < 0 || static_cast<std::size_t>(index) >= state.deckLinkOutputDevices.value().size()) return false;
  if (state.isDeckLinkOutputEnabled.value()) return false;
  if (state.deckLinkSupportsHDRMetadata.value()) return false;
  if (state.lutEnabled.value() && state.lutScope.value() == PlayerLUTScope::previewAndOutput) return false;
  switch (state.outputColorTarget.value()) {
    case PlayerOutputColorTarget::rec2020PQ: return color::ColorConfiguration(core::ColorPreset::hdrPQ).isHDR();
    case PlayerOutputColorTarget::rec2020HLG: return color::ColorConfiguration(core::ColorPreset::hdrHLG).isHDR();
    case PlayerOutputColorTarget::rec709SDR: return color::ColorConfiguration::defaultConfiguration().isHDR();
    case PlayerOutputColorTarget::matchSource: return state.isHDRActive.value();
  }
  return false;
}

void PlayerOutputs::resetDeckLinkVideoFailureReport() {
  assertOnMainLoop();
  deckLinkVideoFailureReported_ = false;
}

// Failure reports can arrive late, so two checks guard the message: the pipeline must still be the
// current one, and the reporting card must still be the installed one. A report from a card
// already stopped or replaced is dropped.
void PlayerOutputs::reportDeckLinkOutputError(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                              const std::shared_ptr<capture::DeckLinkOutputDevice>& output,
                                              std::string text) {
  if (!links_.publisher.isCurrentPipelineOfActiveConnection(generation, attempt)) return;
  const auto current = deckLink_.with([](PlayerDeckLinkOutputState& state) { return state.deckLinkOutput; });
  auto& state = links_.publisher.published();
  if (current != output || !state.isDeckLinkOutputEnabled.value()) return;
  state.errorMessage.set(std::move(text));
}

// ---- Formats and texts ----

std::optional<DeckLinkVideoFormat> PlayerOutputs::deckLinkSourceFormat(
    const std::optional<core::ReviewFrameReference>& reference, std::int32_t fallbackRateNumerator,
    std::optional<std::int64_t> bitDepth) {
  // No source format is given without a real size, and the start then keeps the selected mode
  // instead of matching.
  if (!reference || reference->sourceWidth < 1 || reference->sourceHeight < 1) return std::nullopt;
  std::int32_t numerator = fallbackRateNumerator;
  std::int32_t denominator = 1;
  // Numerator and denominator are taken together or not at all: 30000/1001 is kept, while 24/0
  // becomes the fallback over 1, never a mix of both.
  if (fitsPositiveInt32(reference->rateNumerator) && fitsPositiveInt32(reference->rateDenominator)) {
    numerator = static_cast<std::int32_t>(reference->rateNumerator);
    denominator = static_cast<std::int32_t>(reference->rateDenominator);
  }
  DeckLinkVideoFormat format;
  format.width = reference->sourceWidth;
  format.height = reference->sourceHeight;
  format.rateNumerator = numerator;
  format.rateDenominator = denominator;
  format.isProgressive = true;
  format.bitDepth = bitDepth;
  // The reference says nothing about colour here, so for these formats the start decides on HDR
  // from the output colour instead.
  format.requiresHDR = false;
  return format;
}

std::string PlayerOutputs::deckLinkSignalSummaryText(const capture::QELDisplayMode& mode, std::int32_t pixelFormat,
                                                     std::optional<color::TransferFunction> transfer) {
  // A mode named 1080p25 in yuv10 without a transfer reads "1080p25 · 10-bit 4:2:2 · SDR".
  return fmt::format("{} \u00b7 {} \u00b7 {}", mode.name, deckLinkFormatLabel(pixelFormat),
                     dynamicRangeLabel(transfer));
}

}  // namespace qel::app
