// Older forms of drawing events that players still send and this one still
// reads (never writes): a "draw-progress" with the stroke's keys at the top
// level, and events wrapped under a key that names them, without "type"
// ({"stroke": {"_0": stroke}}, {"undo": {"authorId": …}, "targetStrokeId": …}).
// Both are rewritten into the current form before the event is read.
#pragma once

#include <optional>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::conference {

// The received object in the current form; none when it names no event.
std::optional<platform::Json> normalizedLegacyDrawingObject(platform::Json object);

// Sets `key` on `into` from the first of the received top-level object, the
// wrapper and the payload (when it is an object) that has it. Found in
// several places, the value stands only when all are equal strings;
// otherwise JSON null is set, which every reader refuses. Found nowhere,
// nothing is set.
void mergeLegacyDrawingField(platform::Json& into, std::string_view key, const platform::Json& topLevel,
                             const platform::Json& wrapper, const platform::Json* payload);

}  // namespace qel::conference
