// The transport core's stream contract readers on arbitrary bytes: the
// stream description, the timecode message and the colour-metadata message,
// plus the declared profile and topic types. A value that reads writes out
// and reads back as the same value, and writing that again gives the same
// bytes (the writer's text is canonical).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_target.hpp"
#include "contract/color_metadata_message.hpp"
#include "contract/stream_metadata.hpp"
#include "contract/timecode_message.hpp"
#include "fuzz_support.hpp"
#include "profile/chunk_size_policy.hpp"
#include "profile/timestamp_mode.hpp"
#include "profile/transport_profile.hpp"
#include "profile/video_fec_mode.hpp"
#include "topics/topic_namespace.hpp"
#include "platform/data/json_object_reader.hpp"

using namespace qel::native::transport_core;

namespace {

template <class Message>
void checkMessage(std::span<const std::uint8_t> bytes) {
  const auto message = Message::from_json_bytes(bytes);
  if (!message) {
    qel::fuzz::require(message.error().line >= 1);
    return;
  }
  const auto written = message->to_json_bytes();
  const auto again = Message::from_json_bytes(written);
  qel::fuzz::require(again.has_value() && *again == *message);
  qel::fuzz::require(again->to_json_bytes() == written);
}

void checkStreamMetadata(std::span<const std::uint8_t> bytes) {
  const auto metadata = contract::StreamMetadata::from_json_bytes(bytes);
  if (!metadata) {
    qel::fuzz::require(metadata.error().line >= 1);
    return;
  }
  const auto written = metadata->to_json_bytes();
  qel::fuzz::require(written.has_value());
  const auto again = contract::StreamMetadata::from_json_bytes(*written);
  qel::fuzz::require(again.has_value() && *again == *metadata);
  const auto text = again->to_json_string();
  qel::fuzz::require(text.has_value() && *text == std::string(written->begin(), written->end()));
}

}  // namespace

QEL_FUZZ_TARGET(stream_contract, data, size) {
  const std::span<const std::uint8_t> bytes(data, size);
  checkStreamMetadata(bytes);
  checkMessage<contract::TimecodeMessage>(bytes);
  checkMessage<contract::ColorMetadataMessage>(bytes);
  (void)profile::VideoFecMode::from_json_bytes(bytes);
  (void)profile::ChunkSizePolicy::from_json_bytes(bytes);
  (void)profile::readTimestampMode(bytes);
  (void)profile::readTransportProfile(bytes);
  (void)topics::readTopicNamespace(bytes);
  return 0;
}
