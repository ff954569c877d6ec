// The running state of one active DeckLink output: what the stream is
// (`source`), what the card runs (`mode`), whether the output follows the
// stream by restarting (`autoConfig`), and the bookkeeping that keeps the
// two in step: a debounce for decoded sizes that disagree with what the
// stream announces, one retry for a source whose restart failed, and a
// pending flag that holds observations off while a restart is settled.
//
// A plain value without a lock: its owner serialises every call. The
// monotonic clock is read by the caller, once per frame.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "capture/decklink/decklink_output_error.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/output_hdr_metadata.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/runtime/clocks.hpp"

namespace qel::capture {

class QELDeckLinkDevice;

// "Stream is now …. Blackmagic output is set to …. Choose a matching mode or
// device."
std::string deckLinkModeMismatchMessage(const DeckLinkVideoFormat& stream, const DeckLinkVideoFormat& output);

// Which card a state belongs to: its persistent identifier when it reports
// one, else its topological one.
struct DeviceIdentity {
  enum class Kind : std::uint8_t { persistent, topology };
  Kind kind = Kind::persistent;
  std::int64_t value = 0;

  // None when both identifiers are 0 (the card reported neither).
  static std::optional<DeviceIdentity> from(std::int64_t persistentID, std::int64_t topologicalID);
  static std::optional<DeviceIdentity> from(const QELDeckLinkDevice& device);

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct DeckLinkOutputFormatState {
 public:
  // What an observation asks of the caller.
  struct Change {
    enum class Kind : std::uint8_t {
      restart,   // restart the output for the new source; `previous` is the old one
      mismatch,  // the mode no longer fits and the output does not follow: show `message`
    };
    Kind kind = Kind::restart;
    DeckLinkVideoFormat previous;
    std::string message;

    static Change restart(const DeckLinkVideoFormat& previous) { return {Kind::restart, previous, {}}; }
    static Change mismatch(std::string message) { return {Kind::mismatch, {}, std::move(message)}; }
    friend bool operator==(const Change& a, const Change& b) {
      if (a.kind != b.kind) return false;
      return a.kind == Kind::restart ? a.previous == b.previous : a.message == b.message;
    }
  };

  // Which display mode the card should run for the current source.
  struct RestartDecision {
    enum class Kind : std::uint8_t {
      reconfigure,  // run on the mode at `modeIndex` of the list passed in
      keepEnabled,  // no supported mode fits: stay on the current one and show `message`
      unchanged,    // the best mode is the one running
    };
    Kind kind = Kind::unchanged;
    std::int64_t modeIndex = 0;
    std::string message;

    static RestartDecision reconfigure(std::int64_t index) { return {Kind::reconfigure, index, {}}; }
    static RestartDecision keepEnabled(std::string message) { return {Kind::keepEnabled, 0, std::move(message)}; }
    static RestartDecision unchanged() { return {}; }
    friend bool operator==(const RestartDecision& a, const RestartDecision& b) {
      if (a.kind != b.kind) return false;
      if (a.kind == Kind::reconfigure) return a.modeIndex == b.modeIndex;
      return a.kind == Kind::unchanged || a.message == b.message;
    }
  };

  // A decoded size that disagrees with the stream's announced size and with
  // the current source, and since when it has been seen.
  struct Disagreement {
    std::int64_t width = 0;
    std::int64_t height = 0;
    platform::MonotonicClock::time_point since;
  };

  // The source whose restart failed last; `canRetry` allows one more try.
  struct FailedSource {
    DeckLinkVideoFormat format;
    bool canRetry = true;
  };

  // How long a disagreeing decoded size must persist before the source
  // follows it: a decoder's odd frame during a switch must not restart the
  // card.
  static constexpr platform::Duration kDisagreementDebounce = std::chrono::seconds(1);

  DeckLinkOutputFormatState(const DeckLinkVideoFormat& source, const DeckLinkVideoFormat& mode, bool autoConfig,
                            std::int32_t pixelFormat, std::optional<DeviceIdentity> deviceIdentity,
                            bool supportsHDRMetadata);

  const DeckLinkVideoFormat& source() const { return source_; }
  const DeckLinkVideoFormat& mode() const { return mode_; }
  bool autoConfig() const { return autoConfig_; }
  std::int32_t pixelFormat() const { return pixelFormat_; }
  const std::optional<DeviceIdentity>& deviceIdentity() const { return deviceIdentity_; }
  bool supportsHDRMetadata() const { return supportsHDRMetadata_; }
  bool restartPending() const { return restartPending_; }
  const std::optional<Disagreement>& disagreement() const { return disagreement_; }
  const std::optional<FailedSource>& failedSource() const { return failedSource_; }
  bool decodedSizeMatchesMode() const { return decodedSizeMatchesMode_; }
  // Holds observations off while the caller settles a restart (a failed
  // playback start, an audio change the card cannot take), and lets them
  // run again when the caller decided not to restart after all.
  void markRestartPending() { restartPending_ = true; }
  void clearRestartPending() { restartPending_ = false; }
  // The last decoded picture and the source both have the mode's size.
  bool framesFitMode() const { return decodedSizeMatchesMode_ && source_.hasSameSize(mode_); }

  // Called for every picture handed to the card. `streamFormat` is what the
  // stream announces (none before it describes itself); an absent bit depth
  // or HDR need is taken from the stream format or the current source.
  std::optional<Change> observeDecodedFrame(std::int64_t width, std::int64_t height,
                                            const std::optional<DeckLinkVideoFormat>& streamFormat,
                                            std::optional<std::int64_t> bitDepth, std::optional<bool> requiresHDR,
                                            platform::MonotonicClock::time_point now);

  // `modes` are the card's display modes in its listing order; `isSupported`
  // asks the card about the mode at an index.
  RestartDecision selectMode(std::span<const DeckLinkVideoFormat> modes,
                             const std::function<bool(std::int64_t)>& isSupported);

  // The state to go on with after the output failed to start on a mode
  // chosen for `failed` and was put back on `mode`.
  DeckLinkOutputFormatState fallingBack(const DeckLinkVideoFormat& failed) const;

  // The colour the output carries for a picture of colour `contract`: HDR
  // goes out as HDR only on a card that takes HDR metadata and in 10-bit
  // YUV; everywhere else it is described as BT.709 (keeping its range).
  core::VideoColorContract outputColorContract(const core::VideoColorContract& contract) const;

  // Settles one picture's Rec.2020 flag and HDR metadata, hands the flag to
  // `setRec2020` and both to `schedule`, and returns what `schedule`
  // returned. A picture sent as SDR never carries HDR metadata.
  template <typename SetRec2020, typename Schedule>
  std::expected<bool, DeckLinkOutputError> applyOutputColor(const core::VideoColorContract& contract,
                                                            const std::optional<OutputHDRMetadata>& hdrMetadata,
                                                            SetRec2020&& setRec2020, Schedule&& schedule) const {
    const auto effective = outputColorContract(contract);
    const bool rec2020 = effective.primaries == core::VTColorPrimaries::bt2020;
    std::invoke(setRec2020, rec2020);
    static const std::optional<OutputHDRMetadata> none;
    return std::invoke(schedule, rec2020, effective.isHDR() ? hdrMetadata : none);
  }

 private:
  DeckLinkVideoFormat source_;
  DeckLinkVideoFormat mode_;
  bool autoConfig_ = false;
  std::int32_t pixelFormat_ = 0;
  std::optional<DeviceIdentity> deviceIdentity_;
  bool supportsHDRMetadata_ = false;
  bool restartPending_ = false;
  std::optional<Disagreement> disagreement_;
  std::optional<FailedSource> failedSource_;
  bool decodedSizeMatchesMode_ = true;
};

}  // namespace qel::capture
