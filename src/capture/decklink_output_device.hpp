// A running DeckLink output, as the player stops it. The card backend
// implements it; until a backend exists no device is ever created, and the
// player's field for it stays empty.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

namespace qel::capture {

class DeckLinkOutputDevice {
 public:
  virtual ~DeckLinkOutputDevice() = default;

  // When running, stops scheduled playback and the card's audio output;
  // otherwise nothing. Safe to call more than once.
  virtual void stop() = 0;

  // Whether the configured pixel format is 10-bit RGB ('r210'), which a
  // graded frame cannot be carried in.
  virtual bool usesRGB10Output() const { return false; }

  // The audio side the player's audio road uses. A device that carries no
  // audio keeps these defaults.
  // Whether the output carries audio at `sampleRate` (a configured channel
  // count above 0 and that rate).
  virtual bool carriesAudio(std::int64_t /*sampleRate*/) { return false; }
  // The scheduled stream time at `timescale`; none while not playing.
  virtual std::optional<std::int64_t> scheduledStreamTime(std::int32_t /*timescale*/) { return std::nullopt; }
  // Schedules `frameCount` interleaved 32-bit float frames at 48 kHz at
  // `streamTime`; answers how many frames the card took.
  virtual std::expected<std::int64_t, std::error_code> writeAudio(std::span<const std::uint8_t> /*pcm*/,
                                                                 std::int64_t /*frameCount*/,
                                                                 std::int64_t /*streamTime*/, int /*channels*/,
                                                                 std::optional<std::uint32_t> /*layout*/) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
};

}  // namespace qel::capture
