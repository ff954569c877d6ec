// One DeckLink card (or one sub-device of a card) as the player lists it.
//
// Copyable: copies share the card's API object, which stays alive as long
// as any copy does, also after the card has left the discovery's list. Only
// the identifiers are read once; every capability is asked of the card
// anew, so an answer reflects the card's current profile.
//
// Threads: any; the card's API serialises its own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/decklink/device_port.hpp"

namespace qel::capture {

class QELDeckLinkDevice {
 public:
  // `deckLink` must not be null.
  explicit QELDeckLinkDevice(std::shared_ptr<platform::decklink::Device> deckLink);

  std::string displayName() const;  // "Unknown Device" when the card gives none
  std::string modelName() const;    // "Unknown Model" when the card gives none
  bool supportsOutput() const;
  bool supportsInput() const;
  bool supportsHDRMetadata() const;
  bool supportsFormatDetection() const;
  bool detectsHDR() const;
  bool isActive() const;
  // The integer attribute `attribute` as a channel count, `fallback` when
  // neither attribute interface gives a usable one.
  std::int32_t audioChannelsForAttribute(platform::decklink::ItemId attribute, std::int32_t fallback) const;
  std::int32_t maximumAudioChannels() const;
  std::int32_t maximumHDMIAudioChannels() const;
  std::int64_t supportedVideoInputConnections() const;
  std::int64_t supportedVideoOutputConnections() const;

  // The card's API object, for the output and input devices to query.
  std::shared_ptr<platform::decklink::Device> deckLinkInstance() const { return deckLink_; }

  std::int64_t persistentID() const { return persistentID_; }
  std::int64_t topologicalID() const { return topologicalID_; }
  // The sub-device index read at construction; absent when unreadable or
  // negative.
  std::optional<std::int64_t> subDeviceIndex() const { return subDeviceIndex_; }
  // "P<hex>" or "T<hex>", with "/<index>" for a sub-device; absent when the
  // card reports neither identifier, or several sub-devices without saying
  // which one this is.
  const std::optional<std::string>& deviceIdentifier() const { return deviceIdentifier_; }

 private:
  std::int64_t profileInt(platform::decklink::ItemId id) const;

  std::shared_ptr<platform::decklink::Device> deckLink_;
  std::int64_t persistentID_ = 0;
  std::int64_t topologicalID_ = 0;
  std::optional<std::int64_t> subDeviceIndex_;
  std::optional<std::string> deviceIdentifier_;
};

}  // namespace qel::capture
