// What the sender does with viewers' control messages: keyframe requests
// (spaced), retransmission of lost chunks from the sent-chunk ring, quality
// and capability reports handed on, answers to description requests (rate
// limited) and the sole viewer's codec request. Everything here runs on the
// main loop, one message at a time.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "platform/data/json_object_reader.hpp"
#include "platform/runtime/sleep.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace {

// No JSON text can begin with this byte, so the first byte alone separates binary retransmission
// requests from JSON messages.
constexpr std::uint8_t kBinaryNAKType = 7;
// One type byte and a four-byte frame id; the bitmap of missing chunks starts right after them.
constexpr std::size_t kBinaryNAKHeader = 5;
// The bitmap bytes that name chunk indices a 16-bit index can hold; bits
// past them could only make the walk longer.
constexpr std::size_t kMaxBitmapBytes = 8192;
// Compared with > on whole milliseconds, so a chunk aged 499 ms is still resent and one aged 500
// ms has expired.
constexpr std::uint64_t kRetransmitWindowMs = 499;
constexpr auto kViewerKeyframeSpacing = std::chrono::milliseconds(500);
// Compared with <=, so an unforced request passes again once a full 500,000,000 ns have gone by.
constexpr std::uint64_t kCleanStartSpacingNs = 499'999'999;
// Matched against the raw identity, case included. The sender's viewer filter uses the same prefix
// under another name, so the two must change together.
constexpr std::string_view kServiceIdentityPrefix = "qel-";

const char* authorityName(HybridStreamSender::ControlAuthority kind) {
  return kind == HybridStreamSender::ControlAuthority::publisherEncoder ? "publisherEncoder" : "ownReception";
}

// A missing or non-numeric member reads as 0.0, so the quality callback cannot tell an absent
// value from a reported zero.
double numberMember(const platform::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

// A member that is present but cannot be read as a T gives the fallback too, just like a missing
// one.
template <class T>
T integralMember(const platform::Json& object, const char* key, T fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  const auto read = platform::readJsonInteger<T>(*found);
  return read ? *read : fallback;
}

std::string stringMember(const platform::Json& object, const char* key, const char* fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// A chunk list element as a chunk index: whole numbers as they are, other
// numbers truncated toward zero; anything else, or outside 0...65535, none.
std::optional<std::uint16_t> chunkIndexOf(const platform::Json& element) {
  constexpr auto kMax = std::numeric_limits<std::uint16_t>::max();
  // The range is checked at full width before narrowing: 65536 cast straight to 16 bits would turn
  // into chunk 0.
  if (element.is_number_unsigned()) {
    const auto value = element.get<std::uint64_t>();
    return value <= kMax ? std::optional(std::uint16_t(value)) : std::nullopt;
  }
  if (element.is_number_integer()) {
    const auto value = element.get<std::int64_t>();
    return value >= 0 && value <= kMax ? std::optional(std::uint16_t(value)) : std::nullopt;
  }
  if (element.is_number_float()) {
    // 12.9 becomes 12, 65535.9 becomes 65535 and -0.5 becomes 0. The finite and range checks must
    // come before the cast, since converting an out-of-range double to an integer is undefined.
    const double value = std::trunc(element.get<double>());
    return std::isfinite(value) && value >= 0 && value <= kMax ? std::optional(std::uint16_t(value)) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// --- messages ------------------------------------------------------------------

void HybridStreamSender::processControlMessage(std::span<const std::uint8_t> data,
                                               const std::optional<std::string>& senderIdentity,
                                               const std::unordered_set<std::string>& presentViewers) {
  // The next check reads data[0], which an empty span does not have.
  if (data.empty()) return;
  // A message of this type that is shorter than the header falls through to the JSON parser, which
  // refuses it.
  if (data[0] == kBinaryNAKType && data.size() >= kBinaryNAKHeader) {
    if (authorize(ControlAuthority::ownReception, senderIdentity, presentViewers)) handleBinaryNAK(data);
    return;
  }
  auto parsed = platform::parseJson(data);
  if (!parsed || !parsed->is_object() || parsed->empty()) return;
  platform::Json& message = *parsed;
  const auto typeMember = message.find("type");
  if (typeMember == message.end() || !typeMember->is_string()) return;
  const std::string type = typeMember->get<std::string>();
  // A type missing from controlMessageAuthority is dropped here without a log line, so a new
  // message type needs an entry there as well as a branch below.
  const auto kind = controlMessageAuthority(type);
  // Past this point senderIdentity is set and names a present viewer; the branches below rely on
  // that instead of checking again.
  if (!kind || !authorize(*kind, senderIdentity, presentViewers)) return;

  if (type == "keyframe-request" || type == "refresh-request") {
    logger_->info("{} requested by viewer", type == "refresh-request" ? "Refresh" : "Keyframe");
    requestViewerKeyframe();
  } else if (type == "video-nak") {
    if (const auto nak = parseVideoNAK(message)) handleNAK(nak->frameId, nak->missingIndices);
  } else if (type == "quality-report") {
    if (onQualityReport) {
      onQualityReport(numberMember(message, "jitterMs"), numberMember(message, "throughputMbps"),
                      numberMember(message, "packetLossPercent"), integralMember<int>(message, "bufferLevel", 0));
    }
  } else if (type == "codec-capabilities") {
    logger_->info("Viewer reported codec capabilities");
    // The viewer names itself only through the room: a name in the message
    // could be anyone's.
    message.erase("viewer_identity");
    if (senderIdentity) message["viewer_identity"] = *senderIdentity;
    if (onViewerCapabilities) onViewerCapabilities(message);
  } else if (type == "metadata-request") {
    handleMetadataRequest(senderIdentity);
  } else if (type == "codec-request") {
    // Members left out of the request, or of the wrong type, take these defaults: an otherwise
    // empty request asks for hevc, 420, 10-bit.
    const std::string codec = stringMember(message, "codec", "hevc");
    const std::string chroma = stringMember(message, "chroma", "420");
    const int bitDepth = integralMember<int>(message, "bitDepth", 10);
    const std::string reason = stringMember(message, "reason", "unknown");
    logger_->warn("Sole viewer {} requested codec change: {} {} {}-bit (reason: {})",
                  senderIdentity.value_or("<unknown>"), codec, chroma, bitDepth, reason);
    if (onCodecRequest) onCodecRequest(codec, chroma, bitDepth, reason);
    // Goes straight to the callback after the codec callback, so it neither waits for nor restarts
    // the spacing that requestViewerKeyframe keeps.
    if (onKeyframeRequested) onKeyframeRequested();
  }
  // "recovery-event": accepted, nothing to do.
}

// Sorts message types by what they touch: ownReception is open to any present viewer, while
// publisherEncoder changes the stream for everyone and so needs a sole viewer.
std::optional<HybridStreamSender::ControlAuthority> HybridStreamSender::controlMessageAuthority(std::string_view type) {
  for (const std::string_view own : {"keyframe-request", "refresh-request", "video-nak", "quality-report",
                                     "recovery-event", "codec-capabilities", "metadata-request"}) {
    if (type == own) return ControlAuthority::ownReception;
  }
  if (type == "codec-request") return ControlAuthority::publisherEncoder;
  return std::nullopt;
}

bool HybridStreamSender::authorize(ControlAuthority kind, const std::optional<std::string>& senderIdentity,
                                   const std::unordered_set<std::string>& presentViewers) const {
  // isViewerIdentity ignores case and outer spaces, but the presence lookup is exact, so an
  // identity has to match the room's spelling. Role and subscribe permission are covered only by
  // that lookup, because presentViewers was filtered on them.
  bool accepted = senderIdentity && isViewerIdentity(*senderIdentity) &&
                  !senderIdentity->starts_with(kServiceIdentityPrefix) && presentViewers.contains(*senderIdentity);
  // The sender is already known to be in the set, so a size of one means it is the only viewer;
  // with two present, neither may change the codec.
  if (accepted && kind == ControlAuthority::publisherEncoder) accepted = presentViewers.size() == 1;
  if (!accepted) {
    logger_->warn("Rejected {} control message from unauthorized sender {} (viewers={})", authorityName(kind),
                  senderIdentity.value_or("<unattributed>"), presentViewers.size());
  }
  return accepted;
}

void HybridStreamSender::handleMetadataRequest(const std::optional<std::string>& senderIdentity) {
  std::optional<StreamMetadata> metadata;
  std::optional<std::vector<std::uint8_t>> colorData;
  {
    // Both values are copied under the lock and used after it is released. Leaving here when there
    // is no stream or no metadata also means such a request does not reach the rate limiter.
    const std::lock_guard lock(state_->lock);
    if (!state_->isStreaming || !state_->metadata) return;
    metadata = state_->metadata;
    colorData = state_->colorMetadata;
  }
  const double now = double(uptimeNs()) / 1e9;
  if (!metadataRequests.admit(senderIdentity.value_or(""), now)) return;
  logger_->info("Viewer requested stream metadata");
  platform::spawn(mainLoop_,
                  [weak = weak_from_this(), metadata = std::move(*metadata),
                   colorData = std::move(colorData)]() -> asio::awaitable<void> {
                    // The strong reference is held across the await, so the sender stays alive
                    // until the resend has finished.
                    const auto self = weak.lock();
                    if (!self) co_return;
                    auto resend = self->resendViewerBootstrap(metadata, colorData);
                    (void)co_await std::move(resend);
                  });
}

// --- retransmission -------------------------------------------------------------

std::optional<HybridStreamSender::VideoNAK> HybridStreamSender::parseVideoNAK(const platform::Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || type->get<std::string>() != "video-nak") return std::nullopt;
  const auto frameMember = message.find("frameId");
  if (frameMember == message.end()) return std::nullopt;
  const auto frameId = platform::readJsonInteger<std::uint32_t>(*frameMember);
  if (!frameId) return std::nullopt;
  VideoNAK nak{*frameId, {}};
  // The first key that holds an array wins, even if nothing in it is usable: an empty "missing"
  // beside "chunks": [3] yields no request at all.
  for (const char* key : {"missingChunkIndices", "missing", "chunks"}) {
    const auto list = message.find(key);
    if (list == message.end() || !list->is_array()) continue;
    for (const auto& element : *list) {
      if (const auto index = chunkIndexOf(element)) nak.missingIndices.push_back(*index);
    }
    break;
  }
  if (nak.missingIndices.empty()) return std::nullopt;
  // unique removes only neighbouring repeats, so the sort has to come first: 5, 3, 5 becomes 3, 5.
  std::ranges::sort(nak.missingIndices);
  const auto repeats = std::ranges::unique(nak.missingIndices);
  nak.missingIndices.erase(repeats.begin(), repeats.end());
  return nak;
}

void HybridStreamSender::handleBinaryNAK(std::span<const std::uint8_t> message) {
  if (config_.disableARQ() || message.size() < kBinaryNAKHeader) return;
  // The frame id is big-endian: bytes 0, 0, 1, 2 give frame 258.
  const std::uint32_t frameId =
      std::uint32_t(message[1]) << 24 | std::uint32_t(message[2]) << 16 | std::uint32_t(message[3]) << 8 | message[4];
  const auto bitmap = message.subspan(kBinaryNAKHeader, std::min(message.size() - kBinaryNAKHeader, kMaxBitmapBytes));
  std::uint64_t count = 0;
  for (const std::uint8_t byte : bitmap) count += std::uint64_t(std::popcount(byte));
  // A bitmap with no bits set returns before any statistics are touched. Otherwise the count
  // serves as both total and distinct count, since a bitmap cannot name an index twice.
  if (count == 0) return;
  // The bitmap is asked about the frame's kept chunks, not walked index by
  // index: a bitmap of ones costs what the frame's own chunks cost.
  resendRequestedChunks(frameId, count, count, [bitmap](std::uint16_t index) {
    // Bits run from the lowest upward: index 10 is bit 2 of byte 1. Indices past the end of the
    // bitmap count as not requested.
    const std::size_t byte = index / 8U;
    return byte < bitmap.size() && ((bitmap[byte] >> (index % 8U)) & 1U) != 0;
  });
}

void HybridStreamSender::handleNAK(std::uint32_t frameId, std::span<const std::uint16_t> missingIndices) {
  if (config_.disableARQ() || missingIndices.empty()) return;
  // Sorted again because the binary search below depends on it and the caller's order is not
  // assumed. The original length is still passed on: 5, 3, 5 counts as three requested but two
  // distinct.
  std::vector<std::uint16_t> sorted(missingIndices.begin(), missingIndices.end());
  std::ranges::sort(sorted);
  const auto repeats = std::ranges::unique(sorted);
  sorted.erase(repeats.begin(), repeats.end());
  resendRequestedChunks(frameId, missingIndices.size(), sorted.size(),
                        [&sorted](std::uint16_t index) { return std::ranges::binary_search(sorted, index); });
}

// Works in three steps: pick and copy chunks under the state lock, send them with the lock
// released, then take it again to add up the totals. The requested callback runs while the lock is
// held, so it must not take that lock itself.
void HybridStreamSender::resendRequestedChunks(std::uint32_t frameId, std::uint64_t count, std::uint64_t distinct,
                                               const std::function<bool(std::uint16_t)>& requested) {
  // Holds its own copy of the packet, because the ring may change once the lock is released.
  struct Resend {
    std::vector<std::uint8_t> packet;
    ColourMediaDestinations legs;
    PerLegValues connections;
  };
  std::vector<Resend> resends;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    // The ring holds the last stream's chunks until the next start: nothing
    // is served from it while no stream runs.
    if (!s.isStreaming) return;
    const std::uint64_t nowMs = uptimeNs() / 1'000'000;
    ++s.videoNAKsReceived;
    s.videoNAKChunksRequested += count;
    s.lastNAKFrameId = frameId;
    s.lastNAKMissingChunkCount =
        std::uint32_t(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
    // Every distinct index ends up found, expired or missed: with 5 distinct, 3 found and 1
    // expired, 1 is counted as missed.
    std::uint64_t found = 0;
    std::uint64_t expired = 0;
    for (const auto& [index, slot] : s.retransmitBuffer.chunksOf(frameId)) {
      if (!requested(index)) continue;
      SentChunk& chunk = s.retransmitBuffer.at(slot);
      // The first comparison keeps the unsigned subtraction from wrapping when sentAt is later
      // than now.
      if (nowMs > chunk.sentAt && nowMs - chunk.sentAt > kRetransmitWindowMs) {
        ++expired;
        continue;
      }
      // Counted before the resend limit is applied, so a chunk held back by that limit is not
      // reported as missing from the ring.
      ++found;
      // A viewer asking for one chunk again and again gets it twice at most.
      if (chunk.resends >= SentChunkRing::kMaxResends) continue;
      // Spent when the chunk is picked, so an attempt that no leg accepts still uses up one of its
      // resends.
      ++chunk.resends;
      resends.push_back({chunk.packet, chunk.legs, chunk.connections});
    }
    // An index named more than once counts as requested each time but is
    // found, or missed, once.
    s.videoRetransmitChunksCacheMissed += distinct > found + expired ? distinct - found - expired : 0;
    s.videoRetransmitChunksExpired += expired;
  }
  if (resends.empty()) return;
  const auto ids = transport_->connectedLegConnectionIDs();
  const PerLegValues now{ids.direct, ids.relay};
  std::uint64_t resent = 0;
  std::uint64_t resentBytes = 0;
  for (const auto& resend : resends) {
    // Only on the connection the chunk first went out on: a replaced
    // connection's viewer never had the frame.
    ColourMediaDestinations legs;
    for (const auto leg : kDeliveryLegs) {
      if (resend.legs.contains(leg) && now[leg] == resend.connections[leg]) legs.insert(leg);
    }
    if (legs.isEmpty()) continue;
    const auto result = transport_->deliverColourVideoPacket(resend.packet, legs, true);
    // A packet refused on every leg is left out of the totals; one accepted on both legs counts
    // once, in chunks and in bytes.
    if (!result.anyAccepted()) continue;
    ++resent;
    resentBytes += resend.packet.size();
  }
  if (resent == 0) return;
  {
    const std::lock_guard lock(state_->lock);
    SendState& s = *state_;
    s.videoRetransmitChunksSent += resent;
    s.videoPacketsSent += resent;
    s.bytesSent += resentBytes;
    s.videoRetransmitBytesSent += resentBytes;
  }
  logger_->info("ARQ: retransmitted {}/{} chunks for frame {}", resent, count, frameId);
}

// --- keyframe requests ----------------------------------------------------------

void HybridStreamSender::requestViewerKeyframe() {
  // A request already waiting covers this one too, so a burst leads to at most one deferred
  // keyframe.
  if (pendingViewerKeyframeRequest) return;
  const auto now = mainLoop_.clocks().continuousNow();
  // With a request passed on at 0 ms, one at 200 ms is deferred by 300 ms, one at 300 ms is
  // absorbed by it, and the deferred one runs at about 500 ms.
  if (nextViewerKeyframeRequest && now < *nextViewerKeyframeRequest) {
    // A cancellation between the wake and the run must still win, so the
    // deferred request also checks that no cancel came since it was made.
    pendingViewerKeyframeRequest =
        platform::spawn(mainLoop_,
                        [weak = weak_from_this(), loop = &mainLoop_, due = *nextViewerKeyframeRequest,
                         deferral = viewerKeyframeDeferral_]() -> asio::awaitable<void> {
                          co_await platform::sleepFor(*loop, due - loop->clocks().continuousNow());
                          const auto self = weak.lock();
                          if (!self || self->viewerKeyframeDeferral_ != deferral) co_return;
                          // Must be cleared before the call below, which would otherwise see a
                          // request still pending and return without asking for a keyframe.
                          self->pendingViewerKeyframeRequest.reset();
                          self->requestViewerKeyframe();
                        });
    return;
  }
  nextViewerKeyframeRequest = now + kViewerKeyframeSpacing;
  if (onKeyframeRequested) onKeyframeRequested();
}

void HybridStreamSender::requestCleanStartKeyframe(bool force) {
  const std::uint64_t now = uptimeNs();
  // force skips the spacing, but the time is still recorded, so a forced request delays the next
  // unforced one. This timer is separate from the one in requestViewerKeyframe.
  if (!force && now - lastViewerJoinKeyframeRequestNs <= kCleanStartSpacingNs) return;
  lastViewerJoinKeyframeRequestNs = now;
  logger_->info("Viewer delivery ready, requesting clean-start keyframe");
  if (onKeyframeRequested) onKeyframeRequested();
}

// --- bootstrap -----------------------------------------------------------------

asio::awaitable<bool> HybridStreamSender::resendViewerBootstrap(StreamMetadata metadata,
                                                                std::optional<std::vector<std::uint8_t>> colorData) {
  {
    const std::lock_guard lock(state_->lock);
    // What the state holds now replaces the arguments, each value on its own, so a change since
    // the request was queued is what gets sent. The arguments serve only where the state has none.
    if (state_->metadata) metadata = *state_->metadata;
    if (state_->colorMetadata) colorData = state_->colorMetadata;
  }
  bool metadataDelivered = false;
  try {
    auto send = sendMetadata(std::move(metadata));
    metadataDelivered = (co_await std::move(send)).isComplete();
  } catch (const std::exception& error) {
    logger_->error("Failed to resend metadata: {}", error.what());
  }
  // Without colour data the result rests on the metadata alone.
  if (!colorData) co_return metadataDelivered;
  try {
    auto send = sendColorMetadata(std::move(*colorData));
    const bool colorDelivered = (co_await std::move(send)).isComplete();
    // Colour data is sent even after the metadata failed, but the result is true only when both
    // were delivered completely.
    co_return metadataDelivered&& colorDelivered;
  } catch (const std::exception& error) {
    logger_->error("Failed to resend color metadata: {}", error.what());
  }
  co_return false;
}

}  // namespace qel::transport
