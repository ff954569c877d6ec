/*
 * Builds the statistics panel's texts and totals from one record without changing it. The record's
 * summaryText assembles the lines from the counters, the drop total, the drops' own text and the
 * reconnect total. The resolution, codec and primaries texts stand apart from it and return none
 * when the record lacks what they need. reconnectReasonLabel turns the receiver's counts by reason
 * into counts by wire name.
 */
#include "app/base/player_playback_diagnostics.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "platform/data/wire_enum.hpp"

namespace qel::app {
namespace {

// Counters stay far below 2^64 in practice; a sum that would pass it stays
// at the largest value rather than wrapping to a small, plausible number.
std::uint64_t saturatingSum(std::uint64_t total, std::uint64_t add) {
  // Compares with the room left, because total + add could itself wrap: with total one below the
  // maximum and add 3, the room is 1, so the maximum is returned.
  if (add > std::numeric_limits<std::uint64_t>::max() - total) return std::numeric_limits<std::uint64_t>::max();
  return total + add;
}

constexpr std::string_view kSeparator = " \u00B7 ";

}  // namespace

std::uint64_t PlayerPlaybackDiagnostics::Drops::total() const {
  std::uint64_t sum = 0;
  // A cause added to Drops must join this list and the text below, or the total misses it without
  // any compile error.
  for (const auto count : {incompleteRelay, keyframeWait, decodeQueue, decodeError, playoutLate, playoutEvicted})
    sum = saturatingSum(sum, count);
  return sum;
}

std::string PlayerPlaybackDiagnostics::Drops::summaryText() const {
  // The numbered placeholders let {0} repeat the separator; 1 to 6 must keep matching the order of
  // the arguments.
  return fmt::format(
      "Drops{0}incomplete relay {1}{0}keyframe wait {2}{0}decode queue {3}{0}decode error {4}{0}playout late "
      "{5}{0}playout evicted {6}",
      kSeparator, incompleteRelay, keyframeWait, decodeQueue, decodeError, playoutLate, playoutEvicted);
}

std::optional<std::string> PlayerPlaybackDiagnostics::resolutionText() const {
  if (!decodedVideo || decodedVideo->width < 1 || decodedVideo->height < 1) return std::nullopt;
  return fmt::format("{}x{}", decodedVideo->width, decodedVideo->height);
}

std::optional<std::string> PlayerPlaybackDiagnostics::codecText() const {
  if (!decodedVideo) return std::nullopt;
  // Without a default label the compiler can warn about a codec not handled here; a value outside
  // the enum reaches the final return.
  switch (decodedVideo->codec) {
    case codecs::DecoderCodec::h264: return "H.264/AVC";
    case codecs::DecoderCodec::hevc: return "H.265/HEVC";
    case codecs::DecoderCodec::av1: return "AV1";
  }
  return std::nullopt;
}

std::optional<std::string> PlayerPlaybackDiagnostics::primariesText() const {
  // Primaries that were only assumed are withheld, so the text never passes a guess off as
  // detected.
  if (!decodedColor || decodedColor->assumedPrimaries) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kLabels{"Rec. 709", "Rec. 2020", "Display P3",
                                                           "DCI-P3",   "SMPTE-C",   "EBU 3213"};
  // The labels are picked by the enum's number, so their order must follow it; a number of 6 or
  // above gives none.
  const auto index = static_cast<std::size_t>(decodedColor->contract.primaries);
  if (index >= kLabels.size()) return std::nullopt;
  return std::string(kLabels[index]);
}

std::uint64_t PlayerPlaybackDiagnostics::totalCount() const {
  std::uint64_t sum = 0;
  for (const auto& [label, count] : reconnectReasons) sum = saturatingSum(sum, count);
  return sum;
}

std::vector<std::string> PlayerPlaybackDiagnostics::summaryText() const {
  std::string reasons;
  for (const auto& [label, count] : reconnectReasons) {
    if (!reasons.empty()) reasons += kSeparator;
    reasons += fmt::format("{} {}", label, count);
  }
  const char* decoderState = "Waiting";
  if (decodedVideo) {
    // This tests whether the flag is present, not its value: an absent flag must not be reported
    // as "Software".
    if (!decodedVideo->hardwareAcceleration)
      decoderState = "VideoToolbox active";
    else
      decoderState = *decodedVideo->hardwareAcceleration ? "Hardware" : "Software";
  }
  const std::string display = displayHz ? fmt::format("{} Hz", *displayHz) : std::string("\u2014");
  return {
      fmt::format("Received {}{}Decoded {}", received, kSeparator, decoded),
      fmt::format("Rendered {}{}Dropped {}", rendered, kSeparator, drops.total()),
      drops.summaryText(),
      fmt::format("Keyframe requests {}{}Reconnects {}", keyframeRequests, kSeparator, totalCount()),
      fmt::format("Reconnect reasons{}{}", kSeparator, reasons.empty() ? std::string("none") : reasons),
      fmt::format("Decoder {}{}Display {}", decoderState, kSeparator, display),
      fmt::format("Last error: {}", lastError ? *lastError : std::string("None")),
  };
}

std::vector<std::pair<std::string, std::uint64_t>> reconnectReasonLabel(
    const std::map<transport::ProgrammeReconnectReason, std::uint64_t>& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> labelled;
  labelled.reserve(counts.size());
  // The pairs follow the enum's order here, whereas the record's reconnectReasons map orders them
  // by label.
  for (const auto& [reason, count] : counts) labelled.emplace_back(std::string(platform::toWire(reason)), count);
  return labelled;
}

}  // namespace qel::app
