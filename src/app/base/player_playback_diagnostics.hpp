// The statistics record of the window and its display texts.
//
// Every text is a pure function of one record. Totals (all drops, all
// reconnects) saturate at the largest unsigned 64-bit value instead of
// wrapping round to a small number.
//
// Thread note: plain values; the texts run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/decoder_vocabulary.hpp"
#include "color/video_color_signal.hpp"
#include "transport/receivers/relay/programme_reconnect_reason.hpp"

namespace qel::app {

struct PlayerPlaybackDiagnostics {
  // Frame drops by cause.
  struct Drops {
    std::uint64_t incompleteRelay = 0;
    std::uint64_t keyframeWait = 0;
    std::uint64_t decodeQueue = 0;
    std::uint64_t decodeError = 0;
    std::uint64_t playoutLate = 0;
    std::uint64_t playoutEvicted = 0;

    std::uint64_t total() const;
    std::string summaryText() const;
    friend bool operator==(const Drops&, const Drops&) = default;
  };

  std::uint64_t received = 0;
  std::uint64_t decoded = 0;
  std::uint64_t rendered = 0;
  Drops drops{};
  std::uint64_t keyframeRequests = 0;
  std::map<std::string, std::uint64_t> reconnectReasons{};  // label → count, ordered by label
  std::optional<codecs::VideoDecoderRuntimeDiagnostics> decodedVideo{};
  std::optional<color::VideoColorDetection> decodedColor{};
  std::optional<std::int64_t> displayHz{};
  std::string signal{};
  std::optional<std::string> lastError{};

  std::optional<std::string> resolutionText() const;
  std::optional<std::string> codecText() const;
  std::optional<std::string> primariesText() const;
  std::uint64_t totalCount() const;
  // The seven lines of the statistics panel.
  std::vector<std::string> summaryText() const;

  friend bool operator==(const PlayerPlaybackDiagnostics&, const PlayerPlaybackDiagnostics&) = default;
};

// The relay receiver's reconnect counts as (label, count) pairs, in the
// order of the given map.
std::vector<std::pair<std::string, std::uint64_t>> reconnectReasonLabel(
    const std::map<transport::ProgrammeReconnectReason, std::uint64_t>& counts);

}  // namespace qel::app
