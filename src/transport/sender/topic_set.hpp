// The six room data topics a sender works with, fixed by its topic
// namespace at creation. They are the names the stream receivers subscribe
// to; the sender publishes on metadata, color and timecode and accepts
// viewers' control messages only on control.
//
// Thread note: a plain value.
#pragma once

#include <string>

#include "transport/description/stream_topic.hpp"
#include "transport/sender/sender_config.hpp"

namespace qel::transport {

struct TopicSet {
  std::string video;
  std::string audio;
  std::string metadata;
  std::string color;
  std::string timecode;
  std::string control;

  static TopicSet forNamespace(TopicNamespace topicNamespace) {
    const auto family =
        topicNamespace == TopicNamespace::editorial ? StreamTopicFamily::editorial() : StreamTopicFamily::standard();
    return {std::string(family.video), std::string(family.audio),    std::string(family.metadata),
            std::string(family.color), std::string(family.timecode), std::string(family.control)};
  }

  friend bool operator==(const TopicSet&, const TopicSet&) = default;
};

}  // namespace qel::transport
