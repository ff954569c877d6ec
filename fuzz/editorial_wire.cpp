// The editorial packet reader and the three chat-topic readers on arbitrary
// bytes. Promises: nothing crashes or reads past the bytes; an over-size
// packet is never read; whatever a reader accepts keeps its bounds (ids of
// 1 to 160 UTF-16 units, trimmed chat text of 1 to 4000, an allowed emoji),
// and a decoded object writes back within the cap it was read under.
#include <cstddef>
#include <cstdint>
#include <span>

#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_text.hpp"
#include "conference/editorial/editorial_wire_messages.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace qel;
using namespace qel::conference;

QEL_FUZZ_TARGET(editorial_wire, data, size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto object = decodeEditorialJSONObject(packet);
  if (size == 0 || size > kEditorialMaximumPacketBytes) fuzz::require(!object);
  if (object) {
    fuzz::require(object->is_object());
    fuzz::require(encodeEditorialJSON(*object, kEditorialMaximumPacketBytes).has_value());
  }

  static const auto sender = AuthenticatedEditorialParticipant::make("sender", "Sender", {{"qel.role", "Admin"}});
  constexpr std::int64_t now = 1'700'000'000'000;
  if (const auto chat = EditorialChatWireMessage::read(packet, sender, now)) {
    fuzz::require(object.has_value());
    fuzz::require(hasUtf16LengthIn(chat->id, 1, 160) || chat->id == std::to_string(chat->timestampMilliseconds) + "-sender");
    fuzz::require(hasUtf16LengthIn(chat->content, 1, EditorialChatWireMessage::kMaximumContentUnits));
    fuzz::require(chat->senderIdentity == "sender" && chat->senderRole == "admin");
    fuzz::require(chat->timestampMilliseconds >= now - 86'400'000 && chat->timestampMilliseconds <= now + 86'400'000);
    fuzz::require(!chat->review.markerColor() || chat->review.isMarker());
  }
  if (const auto resolve = EditorialResolveWireMessage::read(packet, sender)) {
    fuzz::require(hasUtf16LengthIn(resolve->target.wireID, 1, 160));
    fuzz::require(hasUtf16LengthIn(resolve->target.senderIdentity, 1, 160));
    fuzz::require(resolve->senderIdentity == "sender");
  }
  if (const auto reaction = EditorialReactionWireMessage::read(packet, sender)) {
    fuzz::require(EditorialReactionWireMessage::isAllowedEmoji(reaction->emoji));
    fuzz::require(hasUtf16LengthIn(reaction->targetMessageID, 1, 160));
    fuzz::require(reaction->senderIdentity == "sender");
  }
  // Without a sender nothing is read at all.
  fuzz::require(!EditorialChatWireMessage::read(packet, std::nullopt, now));
  return 0;
}
