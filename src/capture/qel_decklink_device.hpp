// One DeckLink card (or one sub-device of a card) as the player lists it:
// its names, identifiers and capabilities.
//
// Here the device is a plain description that a card backend fills in when
// it finds a card; the backend (and with it the counted reference to the
// card's API object) arrives later. Shared by reference: devices are held as
// std::shared_ptr<const QELDeckLinkDevice> and compared by their identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace qel::capture {

class QELDeckLinkDevice {
 public:
  struct Description {
    std::string displayName = "Unknown Device";
    std::string modelName = "Unknown Model";
    std::int64_t persistentID = 0;   // 0 when the card does not report one
    std::int64_t topologicalID = 0;  // 0 when the card does not report one
    std::optional<std::string> deviceIdentifier;
    bool supportsOutput = false;
    bool supportsInput = false;
    bool supportsHDRMetadata = false;
    std::int64_t supportedVideoOutputConnections = 0;  // connection bits: 1 SDI, 2 HDMI, 4 optical SDI, ...
  };

  explicit QELDeckLinkDevice(Description description) : description_(std::move(description)) {}

  const std::string& displayName() const { return description_.displayName; }
  const std::string& modelName() const { return description_.modelName; }
  std::int64_t persistentID() const { return description_.persistentID; }
  std::int64_t topologicalID() const { return description_.topologicalID; }
  const std::optional<std::string>& deviceIdentifier() const { return description_.deviceIdentifier; }
  bool supportsOutput() const { return description_.supportsOutput; }
  bool supportsInput() const { return description_.supportsInput; }
  bool supportsHDRMetadata() const { return description_.supportsHDRMetadata; }
  std::int64_t supportedVideoOutputConnections() const { return description_.supportedVideoOutputConnections; }

 private:
  Description description_;
};

}  // namespace qel::capture
