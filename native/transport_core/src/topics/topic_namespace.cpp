/*
 * Parses JSON bytes into a topic namespace through the shared contract reader, returning its error
 * on failure.
 */
#include "topics/topic_namespace.hpp"

#include "contract/json_fields.hpp"

namespace qel::native::transport_core::topics {

std::expected<TopicNamespace, contract::JsonError> readTopicNamespace(std::span<const std::uint8_t> bytes) {
  return contract::readDocument<TopicNamespace>(bytes);
}

}  // namespace qel::native::transport_core::topics
