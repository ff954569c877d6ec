/*
 * Turns a comma-separated list of scope names into kinds, seeds an in-memory store with those
 * kinds as the tile layout, and formats one measurement as a status line. The list that
 * parseScopeKinds accepts is distinct, in the order typed and at most four long, and scopeDefaults
 * relies on that for its slots and its count. scopeLine stands apart from both and reads only the
 * frame it is given.
 */
#include "play/play_scopes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/data/wire_enum.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::tools {

using color::VideoScopeKind;

std::expected<std::vector<VideoScopeKind>, std::string> parseScopeKinds(std::string_view text) {
  std::vector<VideoScopeKind> kinds;
  std::string_view rest = text;
  // A trailing comma is not ignored: "cie," leaves an empty rest, so one more round looks up an
  // empty name.
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the position is npos, and substr then takes all that remains.
    const auto name = rest.substr(0, comma);
    const auto kind = platform::fromWire<VideoScopeKind>(name);
    if (!kind) return std::unexpected(fmt::format("--scopes: unknown scope \"{}\" (see --help)", name));
    if (std::ranges::find(kinds, *kind) != kinds.end())
      return std::unexpected(fmt::format("--scopes: \"{}\" twice", name));
    kinds.push_back(*kind);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Checked after the loop, so an unknown or repeated name in a long list is reported first.
  if (kinds.size() > 4) return std::unexpected("--scopes: at most 4 scopes");
  return kinds;
}

std::shared_ptr<platform::KeyValueStore> scopeDefaults(const std::vector<VideoScopeKind>& kinds) {
  // The listed kinds first, then the others in their usual order: the
  // store keeps all six tile kinds.
  std::vector<VideoScopeKind> slots = kinds;
  for (const auto kind : {VideoScopeKind::waveform, VideoScopeKind::parade, VideoScopeKind::vectorscope,
                          VideoScopeKind::cie, VideoScopeKind::histogram, VideoScopeKind::diamond}) {
    // With {cie, waveform} the slots become cie, waveform, parade, vectorscope, histogram,
    // diamond, while the count stored below stays 2.
    if (std::ranges::find(slots, kind) == slots.end()) slots.push_back(kind);
  }
  std::string names;
  for (const auto kind : slots) names += (names.empty() ? "" : ",") + std::string(platform::toWire(kind));
  auto defaults = std::make_shared<platform::MemoryKeyValueStore>();
  (void)defaults->setBoolean("player.scopes.enabled", true);
  (void)defaults->setText("player.scopes.slots", names);
  (void)defaults->setInteger("player.scopes.count", static_cast<std::int64_t>(kinds.size()));
  return defaults;
}

std::string scopeLine(const std::optional<color::VideoScopeFrame>& frame) {
  if (!frame) return "scopes: waiting";
  if (!frame->traceAvailable) return "scopes: no trace";
  if (!frame->readout) return "scopes: no samples";
  const auto& readout = *frame->readout;
  // The fractions are scaled to percent here: 0.25 prints as 25.0%.
  std::string line =
      fmt::format("scopes: luma {}–{} · {:.1f}% below · {:.1f}% above", readout.minLumaCode, readout.maxLumaCode,
                  readout.belowLegalFraction * 100, readout.aboveLegalFraction * 100);
  if (readout.light) line += fmt::format(" · peak {:.1f} nits", readout.light->cllNow);
  return line;
}

}  // namespace qel::tools
