/*
 * Supplies the default settings for editorial and colour sessions and reads transport tiers from
 * JSON. Each make function joins a transport, a video and an audio profile, taking the highest
 * video bitrate from the standard MediaPolicy of its session type. The public accessors keep one
 * finished profile each, and forType hands out a copy of one of them. Tier reading is separate: it
 * only searches the spelling table.
 */
#include "core/session_profile.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/media_policy.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::core {

namespace {

// Older peers and services wrote the tiers under other names; they still
// name one of the two tiers.
struct TierSpelling {
  // Views a string literal, which lives as long as the program, so the table owns no memory.
  std::string_view text;
  TransportTier tier;
};
// Several spellings lead to one tier, so the original text cannot be recovered after reading. Keep
// the array size equal to the number of rows: a larger size adds value-initialised rows, whose
// tier is p2pQuic.
constexpr std::array<TierSpelling, 5> kTierSpellings{{
    {"p2p-quic", TransportTier::p2pQuic},
    {"relay-quic", TransportTier::relayQuic},
    {"quic-relay", TransportTier::relayQuic},
    {"sfu", TransportTier::relayQuic},
    {"sctp-p2p", TransportTier::p2pQuic},
}};

constexpr std::int64_t kEditorialBitrateCap = 15'000'000;
// Used only when the colour policy sets no quicP2P ceiling.
constexpr std::int64_t kColourFallbackMaxBitrate = 400'000'000;

// Shared by both session types, so a change here reaches editorial and colour alike.
AudioProfile builtInAudioProfile() {
  return AudioProfile{
      .maxChannels = 16,
      .defaultCodec = AudioCodec::opus,
      .defaultChannels = 2,
      .sampleRate = 48'000,
      .bitrate = 256'000,
      .allowedCodecs = {AudioCodec::opus},
  };
}

VideoProfile builtInVideoProfile(ChromaSubsampling defaultChroma, std::int64_t defaultBitrate,
                                 std::int64_t maxBitrate) {
  // Designated initialisers must follow the order in which VideoProfile declares its fields;
  // moving a field there means moving it here.
  return VideoProfile{
      .maxBitDepth = BitDepth::bit10,
      .maxChroma = ChromaSubsampling::yuv444,
      .defaultCodec = VideoCodec::hevc,
      .defaultBitDepth = BitDepth::bit10,
      .defaultChroma = defaultChroma,
      .defaultBitrate = defaultBitrate,
      .maxBitrate = maxBitrate,
      .defaultGOP = GOPStructure::longGOP,
      .defaultColorPreset = ColorPreset::sdrRec709,
      .allowedCodecs = {VideoCodec::h264, VideoCodec::hevc},
      .allowedChroma = {ChromaSubsampling::yuv420, ChromaSubsampling::yuv422, ChromaSubsampling::yuv444},
      .defaultKeyframeInterval = 50,
  };
}

// The profiles' bitrate ceilings follow the room's standard media policy, so
// a sender never starts above what the room would accept.
SessionProfile makeEditorialProfile() {
  const MediaPolicy policy = MediaPolicy::standard(SessionType::editorial);
  // The lower limit wins: a relay ceiling of 20000000 would give 15000000, and one of 10000000
  // would stay 10000000.
  const std::int64_t maxBitrate = std::min(kEditorialBitrateCap, policy.bitrateCeilings.quicRelay);
  return SessionProfile{
      .type = SessionType::editorial,
      .transport = TransportProfile::make(false, true, std::vector{TransportTier::relayQuic}),
      .video = builtInVideoProfile(ChromaSubsampling::yuv420, 3'000'000, maxBitrate),
      .audio = builtInAudioProfile(),
  };
}

SessionProfile makeColourProfile() {
  const MediaPolicy policy = MediaPolicy::standard(SessionType::colour);
  const std::int64_t maxBitrate = policy.bitrateCeilings.quicP2P.value_or(kColourFallbackMaxBitrate);
  return SessionProfile{
      .type = SessionType::colour,
      .transport = TransportProfile::make(true, true, std::vector{TransportTier::p2pQuic, TransportTier::relayQuic}),
      .video = builtInVideoProfile(ChromaSubsampling::yuv444, 25'000'000, maxBitrate),
      .audio = builtInAudioProfile(),
  };
}

}  // namespace

platform::JsonResult<TransportTier> readTransportTier(const platform::Json& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(platform::JsonError::typeMismatch(path, "a string"));
  // The string check above has to come first, because get_ref throws when the value holds another
  // type. The reference avoids copying the text.
  const auto& text = value.get_ref<const std::string&>();
  for (const TierSpelling& spelling : kTierSpellings) {
    // The match is exact and case-sensitive: "sfu" gives relayQuic, while "SFU" falls through to
    // the error.
    if (spelling.text == text) return spelling.tier;
  }
  return std::unexpected(platform::JsonError::dataCorrupted(path, "Unknown TransportTier: " + text));
}

TransportProfile TransportProfile::make(bool p2pEnabled, bool relayEnabled,
                                        std::optional<std::vector<TransportTier>> tierPriority) {
  std::vector<TransportTier> priority;
  if (tierPriority) {
    // A given list is taken over unchanged, even an empty one; only a missing optional asks for
    // the default order.
    priority = std::move(*tierPriority);
  } else if (p2pEnabled) {
    priority = {TransportTier::p2pQuic, TransportTier::relayQuic};
  } else {
    priority = {TransportTier::relayQuic};
  }
  return TransportProfile{.p2pEnabled = p2pEnabled, .relayEnabled = relayEnabled, .tierPriority = std::move(priority)};
}

// Function-local statics: built on first use, thread-safe, read-only after.
const SessionProfile& SessionProfile::editorial() {
  // The reference returned stays valid until static objects are destroyed at program exit.
  static const SessionProfile profile = makeEditorialProfile();
  return profile;
}

const SessionProfile& SessionProfile::colour() {
  static const SessionProfile profile = makeColourProfile();
  return profile;
}

SessionProfile SessionProfile::forType(SessionType type) {
  // Returns a copy that the caller may alter without touching the shared profile. Any type other
  // than colour gets the editorial one, so a new SessionType needs its own case here.
  return type == SessionType::colour ? colour() : editorial();
}

// Derived from `type` on each call, so bitrates edited in a copied profile have no effect on it.
MediaPolicy SessionProfile::standardMediaPolicy() const { return MediaPolicy::standard(type); }

}  // namespace qel::core
