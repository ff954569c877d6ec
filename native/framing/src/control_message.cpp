/*
 * Builds the binary negative acknowledgement record, and writes and reads the control JSON text.
 * build_control_json reuses toJsonText, so the byte form and the text form cannot drift apart.
 */
#include "framing/control_message.hpp"

#include "platform/data/byte_writer.hpp"
#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::native::framing {

std::string ControlMessage::toJsonText() const {
  // The spellings need no escaping, so the object is written directly: the
  // text is fixed byte for byte whatever the JSON library's settings.
  std::string text = "{\"type\":\"";
  text += platform::toWire(type);
  text += "\"}";
  return text;
}

std::optional<ControlMessage> ControlMessage::fromJsonText(std::string_view text) {
  const auto json = platform::parseJson(text);
  if (!json || !json->is_object()) return std::nullopt;
  // Other members are ignored: {"type":"video-nak","x":1} still reads as videoNak.
  const auto member = json->find("type");
  if (member == json->end()) return std::nullopt;
  const auto type = platform::readWireEnum<ControlMessageType>(*member, "type");
  if (!type) return std::nullopt;
  return ControlMessage{*type};
}

std::vector<std::uint8_t> build_control_nak(std::uint32_t frame_id, std::span<const std::uint8_t> payload) {
  platform::ByteWriter writer;
  // Five bytes go ahead of the payload, one for the type and four for frame_id, so a 3-byte
  // payload makes an 8-byte record.
  writer.reserve(5 + payload.size());
  writer.writeU8(nakRecordType);
  writer.writeU32(frame_id);
  writer.writeBytes(payload);
  return writer.take();
}

std::vector<std::uint8_t> build_control_json(ControlMessageType type) {
  const std::string text = ControlMessage{type}.toJsonText();
  // Copies the characters alone, with no terminating zero.
  return {text.begin(), text.end()};
}

}  // namespace qel::native::framing
