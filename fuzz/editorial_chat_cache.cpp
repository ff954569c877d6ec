// The local chat history on arbitrary stored bytes: a manifest, a NUL, then
// a room's record (without a NUL the bytes are the record alone), loaded and
// then saved back over a store in memory. Promises: nothing crashes; a load
// gives at most 200 well-formed messages with distinct keys, whose masked
// names and texts mask to themselves again; afterwards the
// store keeps its bounds (at most 8 records, each listed in a manifest of at
// most 65536 bytes, at most 393216 bytes each and together).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>

#include "conference/chat/editorial_chat_cache.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"

using namespace qel;
using namespace qel::conference;

namespace {

using Cache = EditorialChatCache;

void requireBounds(const InMemoryEditorialChatCacheStore& store) {
  const auto manifestBytes = store.data(Cache::kManifestKey);
  const auto manifest = manifestBytes ? Cache::decodeManifest(*manifestBytes) : std::nullopt;
  if (manifestBytes) fuzz::require(manifestBytes->size() <= Cache::kMaximumManifestBytes && manifest.has_value());
  std::size_t records = 0;
  std::size_t total = 0;
  for (const auto& key : store.allKeys(Cache::kRoomKeyPrefix)) {
    const auto record = store.data(key);
    fuzz::require(record && record->size() <= Cache::kMaximumRecordBytes);
    ++records;
    total += record->size();
    const auto room = std::string_view(key).substr(Cache::kRoomKeyPrefix.size());
    fuzz::require(manifest && std::ranges::any_of(manifest->entries,
                                                  [&](const Cache::Entry& entry) { return entry.roomKey == room; }));
  }
  fuzz::require(records <= Cache::kMaximumRooms && total <= Cache::kMaximumRecordBytes);
}

void requireSanitized(const std::vector<ChatMessage>& messages) {
  fuzz::require(messages.size() <= Cache::kMaximumMessagesPerRoom);
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& message : messages) {
    fuzz::require(message.isWellFormed());
    fuzz::require(keys.emplace(message.senderId, message.wireID).second);
    // What the chat list shows of a restored message: masking twice changes
    // nothing more.
    const auto name = message.displaySenderName();
    fuzz::require(ObjectionableContentFilter::mask(name) == name);
    const auto masked = ObjectionableContentFilter::mask(message.text);
    fuzz::require(ObjectionableContentFilter::mask(masked) == masked);
  }
}

}  // namespace

QEL_FUZZ_TARGET(editorial_chat_cache, data, size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto separator = std::ranges::find(input, std::uint8_t{0});
  const bool hasManifest = separator != input.end();
  const auto manifest = hasManifest ? input.first(static_cast<std::size_t>(separator - input.begin())) : input.first(0);
  const auto record = hasManifest ? input.subspan(manifest.size() + 1) : input;

  // Whatever decodes writes back.
  if (const auto envelope = Cache::decodeEnvelope(record)) fuzz::require(Cache::encode(*envelope).has_value());
  if (const auto decoded = Cache::decodeManifest(manifest)) fuzz::require(Cache::encode(*decoded).has_value());

  const auto store = std::make_shared<InMemoryEditorialChatCacheStore>();
  if (hasManifest) store->set(manifest, Cache::kManifestKey);
  store->set(record, std::string(Cache::kRoomKeyPrefix) + "room");
  store->set(record, std::string(Cache::kRoomKeyPrefix) + "other");
  Cache cache(store);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

  auto loaded = cache.load("room", now);
  requireSanitized(loaded);
  requireBounds(*store);

  loaded.push_back(
      ChatMessage("fuzz", "fuzzer", "Fuzzer", "participant", "hello", now, std::nullopt, {}, {}, false, std::nullopt));
  cache.save(loaded, "room", now + std::chrono::seconds(1));
  requireBounds(*store);
  const auto reloaded = cache.load("room", now + std::chrono::seconds(2));
  requireSanitized(reloaded);
  fuzz::require(std::ranges::any_of(
      reloaded, [](const ChatMessage& message) { return message.senderId == "fuzzer" && message.wireID == "fuzz"; }));
  return 0;
}
