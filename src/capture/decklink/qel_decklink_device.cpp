/*
 * Answers questions about one card by querying its attribute interfaces. The constructor reads the
 * persistent, topological and sub-device numbers once and derives the identifier string from them,
 * while the capability methods ask the card on each call. HDR metadata support and audio channel
 * counts fall back to the legacy attributes; the other attribute reads use the profile attributes
 * alone. A failed read becomes a default chosen by each method, so callers do not see the card's
 * result codes.
 */
#include "capture/decklink/qel_decklink_device.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"

namespace qel::capture {

namespace dl = platform::decklink;

namespace {

constexpr dl::ItemId kPersistentID = dl::fourCC("peid");
constexpr dl::ItemId kTopologicalID = dl::fourCC("toid");
constexpr dl::ItemId kSubDeviceIndex = dl::fourCC("subi");
constexpr dl::ItemId kNumberOfSubDevices = dl::fourCC("nsbd");
constexpr dl::ItemId kSupportsHDRMetadata = dl::fourCC("hdrm");
constexpr dl::ItemId kSupportsInputFormatDetection = dl::fourCC("infd");
constexpr dl::ItemId kSupportedDynamicRange = dl::fourCC("sudr");
constexpr dl::ItemId kDuplexMode = dl::fourCC("dupx");
constexpr dl::ItemId kMaximumAudioChannels = dl::fourCC("mach");
constexpr dl::ItemId kMaximumHDMIAudioChannels = dl::fourCC("mhch");
constexpr dl::ItemId kVideoInputConnections = dl::fourCC("vicn");
constexpr dl::ItemId kVideoOutputConnections = dl::fourCC("vocn");
// Static PQ and static HLG among the supported dynamic ranges.
constexpr std::int64_t kStaticHDRRanges = 0x60000000;

// Caps at 2147483647, so that a larger count does not wrap in the cast. There is no lower bound:
// callers pass only positive counts.
std::int32_t narrowCount(std::int64_t count) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// The persistent ID wins over the topological one, and 0 counts as absent for both. Persistent
// 0x1A2B with index 1 gives "P1A2B/1"; persistent 0, topological 0x30 and no index give "T30". The
// unsigned cast prints a negative ID as its 64-bit pattern, without a minus sign.
std::optional<std::string> identifierFor(std::int64_t persistent, std::int64_t topological,
                                         std::optional<std::int64_t> index) {
  if (persistent == 0 && topological == 0) return std::nullopt;
  std::string identifier = persistent != 0 ? fmt::format("P{:X}", static_cast<std::uint64_t>(persistent))
                                           : fmt::format("T{:X}", static_cast<std::uint64_t>(topological));
  if (index) identifier += fmt::format("/{}", *index);
  return identifier;
}

}  // namespace

// An early return leaves deviceIdentifier_ absent. The discovery's duplicate check then has only
// the API object's identity to tell such a card from others.
QELDeckLinkDevice::QELDeckLinkDevice(std::shared_ptr<dl::Device> deckLink) : deckLink_(std::move(deckLink)) {
  auto attributes = deckLink_->QueryProfileAttributes();
  if (!attributes) return;
  std::int64_t value = 0;
  if (attributes->GetInt(kPersistentID, value) == dl::kResultOk) persistentID_ = value;
  value = 0;
  if (attributes->GetInt(kTopologicalID, value) == dl::kResultOk) topologicalID_ = value;
  value = 0;
  if (attributes->GetInt(kSubDeviceIndex, value) == dl::kResultOk) {
    if (value >= 0) subDeviceIndex_ = value;
  } else {
    std::int64_t count = 0;
    // Several sub-devices and no way to tell which this is: any identifier
    // would be shared by its siblings.
    if (attributes->GetInt(kNumberOfSubDevices, count) == dl::kResultOk && count > 1) return;
  }
  deviceIdentifier_ = identifierFor(persistentID_, topologicalID_, subDeviceIndex_);
}

std::string QELDeckLinkDevice::displayName() const {
  std::string name;
  if (deckLink_->GetDisplayName(name) != dl::kResultOk) return "Unknown Device";
  return platform::repairUtf8(name);
}

std::string QELDeckLinkDevice::modelName() const {
  std::string name;
  if (deckLink_->GetModelName(name) != dl::kResultOk) return "Unknown Model";
  return platform::repairUtf8(name);
}

bool QELDeckLinkDevice::supportsOutput() const { return deckLink_->QueryOutput() != nullptr; }

bool QELDeckLinkDevice::supportsInput() const { return deckLink_->HasInput(); }

// The first interface that answers decides, even when its answer is false. The legacy attributes
// are asked only when the profile ones are missing or their read fails.
bool QELDeckLinkDevice::supportsHDRMetadata() const {
  bool flag = false;
  if (auto attributes = deckLink_->QueryProfileAttributes()) {
    if (attributes->GetFlag(kSupportsHDRMetadata, flag) == dl::kResultOk) return flag;
  }
  if (auto legacy = deckLink_->QueryLegacyAttributes()) {
    flag = false;
    if (legacy->GetFlag(kSupportsHDRMetadata, flag) == dl::kResultOk) return flag;
  }
  return false;
}

bool QELDeckLinkDevice::supportsFormatDetection() const {
  bool flag = false;
  auto attributes = deckLink_->QueryProfileAttributes();
  return attributes && attributes->GetFlag(kSupportsInputFormatDetection, flag) == dl::kResultOk && flag;
}

// Leans towards true when the card says nothing. A set flag is enough; otherwise the range mask
// decides and needs at least one bit of 0x60000000, so 0x20000000 gives true and 0x1 gives false.
// Without a readable mask, a flag read as false means no and an unreadable flag means yes.
bool QELDeckLinkDevice::detectsHDR() const {
  auto attributes = deckLink_->QueryProfileAttributes();
  if (!attributes) return true;
  bool flag = false;
  const bool flagRead = attributes->GetFlag(kSupportsHDRMetadata, flag) == dl::kResultOk;
  if (flagRead && flag) return true;
  std::int64_t ranges = 0;
  if (attributes->GetInt(kSupportedDynamicRange, ranges) == dl::kResultOk) return (ranges & kStaticHDRRanges) != 0;
  return !flagRead;
}

// A duplex mode that cannot be read counts as inactive.
bool QELDeckLinkDevice::isActive() const {
  auto attributes = deckLink_->QueryProfileAttributes();
  std::int64_t duplex = 0;
  return attributes && attributes->GetInt(kDuplexMode, duplex) == dl::kResultOk && duplex != dl::kDuplexInactive;
}

// A count of 0 or less is treated like a failed read and moves on to the next source. With
// fallback 2, a profile count of 0 and a legacy count of 8 give 8.
std::int32_t QELDeckLinkDevice::audioChannelsForAttribute(dl::ItemId attribute, std::int32_t fallback) const {
  std::int64_t count = 0;
  if (auto attributes = deckLink_->QueryProfileAttributes()) {
    if (attributes->GetInt(attribute, count) == dl::kResultOk && count > 0) return narrowCount(count);
  }
  count = 0;
  if (auto legacy = deckLink_->QueryLegacyAttributes()) {
    if (legacy->GetInt(attribute, count) == dl::kResultOk && count >= 1) return narrowCount(count);
  }
  return fallback;
}

std::int32_t QELDeckLinkDevice::maximumAudioChannels() const {
  return audioChannelsForAttribute(kMaximumAudioChannels, 2);
}

// Fallback 0 sets an unreported HDMI limit apart from a reported one, which is at least 1 here.
std::int32_t QELDeckLinkDevice::maximumHDMIAudioChannels() const {
  return audioChannelsForAttribute(kMaximumHDMIAudioChannels, 0);
}

// Missing attributes, a failed read and a real 0 all come back as 0.
std::int64_t QELDeckLinkDevice::profileInt(dl::ItemId id) const {
  auto attributes = deckLink_->QueryProfileAttributes();
  std::int64_t value = 0;
  if (!attributes || attributes->GetInt(id, value) != dl::kResultOk) return 0;
  return value;
}

std::int64_t QELDeckLinkDevice::supportedVideoInputConnections() const { return profileInt(kVideoInputConnections); }

std::int64_t QELDeckLinkDevice::supportedVideoOutputConnections() const { return profileInt(kVideoOutputConnections); }

}  // namespace qel::capture
