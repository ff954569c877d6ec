/*
 * Decodes the records that accompany the programme's pictures and sound, and passes each valid one
 * to the subject its owner supplied. Colour and timecode records go through their own decoders,
 * control messages through JSON. A record that cannot be read publishes nothing, and the logger
 * may be null.
 */
#include "transport/receivers/programme_side_records.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/data/wire_enum.hpp"

namespace qel::transport {

ProgrammeSideRecords::ProgrammeSideRecords(Subjects subjects, std::shared_ptr<spdlog::logger> log,
                                           std::function<void()> afterStreamEnded)
    : subjects_(subjects), log_(std::move(log)), afterStreamEnded_(std::move(afterStreamEnded)) {}

void ProgrammeSideRecords::colourMetadata(std::span<const std::uint8_t> record) {
  auto message = color::ColorMetadataMessage::decode(record);
  if (!message) {
    if (log_) log_->error("Failed to decode color metadata: {}", message.error().description());
    return;
  }
  // Copied first, because the send below moves the message away and the log still needs these
  // values.
  const auto configuration = message->configuration;
  subjects_.colorMetadataReceived.send(std::move(*message));
  if (log_) {
    log_->info("Received color metadata: {}, {}, HDR={}", platform::toWire(configuration.primaries),
               platform::toWire(configuration.transfer), configuration.isHDR());
  }
}

void ProgrammeSideRecords::timecode(std::span<const std::uint8_t> record) {
  auto message = color::TimecodeMessage::decode(record);
  if (message) subjects_.timecodeReceived.send(std::move(*message));
}

void ProgrammeSideRecords::controlMessage(std::span<const std::uint8_t> record) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line filters out.
  const auto parsed = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return;
  const auto type = parsed.find("type");
  if (type == parsed.end() || !type->is_string()) return;
  const auto& text = type->get_ref<const std::string&>();
  if (text != "stream-ended") {
    if (log_) log_->debug("Unknown control message: {}", text);
    return;
  }
  if (log_) log_->info("Stream ended signal received from streamer");
  // Subscribers hear of the end before the owner's callback runs.
  subjects_.streamEnded.send();
  if (afterStreamEnded_) afterStreamEnded_();
}

}  // namespace qel::transport
