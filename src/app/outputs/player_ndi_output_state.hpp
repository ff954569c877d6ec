// The NDI sender and what it serves, behind the NDI output lock (rank 960):
// the sender is bound to one pipeline attempt, and the colour text of its
// frames is kept until their colour changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/codec_vocabulary.hpp"
#include "platform/data/uuid.hpp"

namespace qel::capture {
class QELNDISender;
}

namespace qel::app {

struct NdiOutputFrameMetadata {
  core::VideoColorContract color;
  std::string xml;
};

struct PlayerNdiOutputState {
  std::shared_ptr<capture::QELNDISender> ndiOutput;              // 189
  std::optional<std::uint64_t> ndiOutputGeneration;              // 190
  std::optional<platform::Uuid> ndiOutputAttemptID;              // 191
  std::optional<NdiOutputFrameMetadata> ndiOutputFrameMetadata;  // 192
};

}  // namespace qel::app
