#include "conference/chat/editorial_chat_cache.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_characters.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Json = platform::Json;

std::optional<Bytes> bytesOf(const Json& value) {
  const auto text = platform::dumpJson(value);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::optional<std::int64_t> integerMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

const std::string* stringMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

const Json* arrayMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return nullptr;
  return &*found;
}

std::int64_t millisecondsSince1970(platform::SystemTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

void sortByAccess(std::vector<EditorialChatCache::Entry>& entries) {
  // Room keys are distinct within a list, so the order is total.
  std::ranges::sort(entries, [](const auto& left, const auto& right) {
    if (left.lastAccessMilliseconds != right.lastAccessMilliseconds) {
      return left.lastAccessMilliseconds < right.lastAccessMilliseconds;
    }
    if (precedesInStringOrder(left.roomKey, right.roomKey)) return true;
    return !precedesInStringOrder(right.roomKey, left.roomKey) && left.roomKey < right.roomKey;
  });
}

bool exceedsBounds(const std::vector<EditorialChatCache::Entry>& entries) {
  if (entries.size() > EditorialChatCache::kMaximumRooms) return true;
  std::int64_t total = 0;
  for (const auto& entry : entries) total += entry.byteCount;
  return total > static_cast<std::int64_t>(EditorialChatCache::kMaximumRecordBytes);
}

}  // namespace

EditorialChatCache::EditorialChatCache(std::shared_ptr<EditorialChatCacheStore> store) : store_(std::move(store)) {}

bool EditorialChatCache::isValidRoomKey(std::string_view roomKey) {
  return !roomKey.empty() && roomKey.size() <= kMaximumRoomKeyBytes && !containsControlOrFormatCharacter(roomKey);
}

std::string EditorialChatCache::recordKey(std::string_view roomKey) {
  return std::string(kRoomKeyPrefix) + std::string(roomKey);
}

std::vector<ChatMessage> EditorialChatCache::sanitizedMessages(std::span<const ChatMessage> messages) {
  // The window is taken before the filter: fewer than 200 may remain.
  if (messages.size() > kMaximumMessagesPerRoom) messages = messages.last(kMaximumMessagesPerRoom);
  std::vector<ChatMessage> kept;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& message : messages) {
    if (!message.isWellFormed() || !seen.emplace(message.senderId, message.wireID).second) continue;
    kept.push_back(message);
  }
  return kept;
}

std::optional<std::vector<std::uint8_t>> EditorialChatCache::encode(const Envelope& envelope) {
  auto messages = Json::array();
  for (const auto& message : envelope.messages) messages.push_back(toJson(message));
  return bytesOf(Json{{"version", envelope.version}, {"roomKey", envelope.roomKey}, {"messages", std::move(messages)}});
}

std::optional<EditorialChatCache::Envelope> EditorialChatCache::decodeEnvelope(std::span<const std::uint8_t> bytes) {
  const auto object = platform::parseJson(bytes);
  if (!object || !object->is_object()) return std::nullopt;
  const auto version = integerMember(*object, "version");
  const auto* roomKey = stringMember(*object, "roomKey");
  const auto* messages = arrayMember(*object, "messages");
  if (!version || !roomKey || !messages) return std::nullopt;
  Envelope envelope{*version, *roomKey, {}};
  envelope.messages.reserve(messages->size());
  // One message that does not decode makes the whole record unreadable.
  for (const auto& value : *messages) {
    auto message = chatMessageFromJson(value);
    if (!message) return std::nullopt;
    envelope.messages.push_back(std::move(*message));
  }
  return envelope;
}

std::optional<std::vector<std::uint8_t>> EditorialChatCache::encode(const Manifest& manifest) {
  auto entries = Json::array();
  for (const auto& entry : manifest.entries) {
    entries.push_back(Json{{"roomKey", entry.roomKey},
                           {"lastAccessMilliseconds", entry.lastAccessMilliseconds},
                           {"byteCount", entry.byteCount}});
  }
  return bytesOf(Json{{"version", manifest.version}, {"entries", std::move(entries)}});
}

std::optional<EditorialChatCache::Manifest> EditorialChatCache::decodeManifest(std::span<const std::uint8_t> bytes) {
  const auto object = platform::parseJson(bytes);
  if (!object || !object->is_object()) return std::nullopt;
  const auto version = integerMember(*object, "version");
  const auto* entries = arrayMember(*object, "entries");
  if (!version || !entries) return std::nullopt;
  Manifest manifest{*version, {}};
  for (const auto& value : *entries) {
    if (!value.is_object()) return std::nullopt;
    const auto* roomKey = stringMember(value, "roomKey");
    const auto lastAccess = integerMember(value, "lastAccessMilliseconds");
    const auto byteCount = integerMember(value, "byteCount");
    if (!roomKey || !lastAccess || !byteCount) return std::nullopt;
    manifest.entries.push_back(Entry{*roomKey, *lastAccess, *byteCount});
  }
  return manifest;
}

void EditorialChatCache::purgeLegacyEntriesIfNeeded() {
  if (purgedLegacyEntries_) return;
  purgedLegacyEntries_ = true;
  for (const auto& key : store_->allKeys(kKeyPrefix)) {
    if (!key.starts_with(kCurrentFormatPrefix)) store_->removeObject(key);
  }
}

std::vector<EditorialChatCache::Entry> EditorialChatCache::loadManifest(std::string_view room,
                                                                        std::optional<CheckedRecord>* checked) {
  std::vector<Entry> stored;
  if (const auto bytes = store_->data(kManifestKey); bytes && bytes->size() <= kMaximumManifestBytes) {
    if (auto manifest = decodeManifest(*bytes); manifest && manifest->version == kFormatVersion) {
      stored = std::move(manifest->entries);
    }
  }

  std::vector<Entry> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& entry : stored) {
    if (!isValidRoomKey(entry.roomKey)) continue;
    const auto key = recordKey(entry.roomKey);
    const auto record = seen.insert(entry.roomKey).second ? store_->data(key) : std::nullopt;
    std::optional<Envelope> envelope;
    if (record && !record->empty() && record->size() <= kMaximumRecordBytes) envelope = decodeEnvelope(*record);
    if (!envelope || envelope->version != kFormatVersion || envelope->roomKey != entry.roomKey) {
      // A repeated room loses the record its first entry kept, too.
      store_->removeObject(key);
      continue;
    }
    entry.byteCount = static_cast<std::int64_t>(record->size());
    if (checked && entry.roomKey == room) *checked = CheckedRecord{std::move(*record), std::move(*envelope)};
    kept.push_back(std::move(entry));
  }
  for (const auto& key : store_->allKeys(kRoomKeyPrefix)) {
    const auto roomKey = std::string_view(key).substr(kRoomKeyPrefix.size());
    if (std::ranges::none_of(kept, [&](const Entry& entry) { return entry.roomKey == roomKey; })) {
      store_->removeObject(key);
    }
  }

  sortByAccess(kept);
  while (exceedsBounds(kept)) {
    if (checked && kept.front().roomKey == room) checked->reset();
    store_->removeObject(recordKey(kept.front().roomKey));
    kept.erase(kept.begin());
  }
  return kept;
}

void EditorialChatCache::saveManifest(const std::vector<Entry>& entries) {
  const auto bytes = encode(Manifest{kFormatVersion, entries});
  // An over-size manifest is not written: the old one stays.
  if (!bytes || bytes->size() > kMaximumManifestBytes) return;
  store_->set(*bytes, kManifestKey);
}

void EditorialChatCache::recordAccess(std::vector<Entry>& entries, std::string_view roomKey, std::size_t byteCount,
                                      platform::SystemTime now) {
  const auto accessed = millisecondsSince1970(now);
  const auto size = static_cast<std::int64_t>(byteCount);
  auto found = std::ranges::find(entries, roomKey, &Entry::roomKey);
  if (found != entries.end()) {
    found->lastAccessMilliseconds = accessed;
    found->byteCount = size;
  } else {
    entries.push_back(Entry{std::string(roomKey), accessed, size});
  }
  sortByAccess(entries);
  // The room just written is never evicted by its own access.
  while (exceedsBounds(entries)) {
    const auto victim = std::ranges::find_if(entries, [&](const Entry& entry) { return entry.roomKey != roomKey; });
    if (victim == entries.end()) break;
    store_->removeObject(recordKey(victim->roomKey));
    entries.erase(victim);
  }
  saveManifest(entries);
}

void EditorialChatCache::dropRoom(std::vector<Entry>& entries, std::string_view roomKey) {
  store_->removeObject(recordKey(roomKey));
  std::erase_if(entries, [&](const Entry& entry) { return entry.roomKey == roomKey; });
  saveManifest(entries);
}

std::vector<ChatMessage> EditorialChatCache::load(std::string_view roomKey, platform::SystemTime now) {
  if (!isValidRoomKey(roomKey)) return {};
  purgeLegacyEntriesIfNeeded();
  std::optional<CheckedRecord> checked;
  auto entries = loadManifest(roomKey, &checked);

  if (!checked) {
    // Not vouched for by the manifest: read it (an orphan is gone by now).
    auto record = store_->data(recordKey(roomKey));
    std::optional<Envelope> envelope;
    if (record && record->size() <= kMaximumRecordBytes) envelope = decodeEnvelope(*record);
    if (envelope) checked = CheckedRecord{std::move(*record), std::move(*envelope)};
  }
  if (!checked || checked->envelope.version != kFormatVersion || checked->envelope.roomKey != roomKey) {
    dropRoom(entries, roomKey);
    return {};
  }

  auto messages = sanitizedMessages(checked->envelope.messages);
  const auto rewritten = encode(Envelope{kFormatVersion, std::string(roomKey), messages});
  if (!rewritten) {
    dropRoom(entries, roomKey);
    return {};
  }
  // Every load leaves the record in its rewritten form; writing bytes the
  // store already holds would only cost a synchronous write.
  if (*rewritten != checked->bytes) store_->set(*rewritten, recordKey(roomKey));
  recordAccess(entries, roomKey, rewritten->size(), now);
  return messages;
}

std::optional<std::vector<std::uint8_t>> EditorialChatCache::fittingRecord(const std::vector<ChatMessage>& messages,
                                                                           std::string_view roomKey) {
  const auto encodeFrom = [&](std::size_t start) -> std::optional<Bytes> {
    auto record = encode(
        Envelope{kFormatVersion, std::string(roomKey),
                 std::vector<ChatMessage>(messages.begin() + static_cast<std::ptrdiff_t>(start), messages.end())});
    if (!record || record->size() > kMaximumRecordBytes) return std::nullopt;
    return record;
  };
  if (auto whole = encodeFrom(0)) return whole;
  // The longest run of newest messages that fits: the smallest start index
  // whose tail encodes within the bound.
  std::size_t low = 0;
  std::size_t high = messages.size();
  while (low < high) {
    const auto middle = (low + high) / 2;
    if (encodeFrom(middle)) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return encodeFrom(low);
}

void EditorialChatCache::save(std::span<const ChatMessage> messages, std::string_view roomKey,
                              platform::SystemTime now) {
  if (!isValidRoomKey(roomKey)) return;
  purgeLegacyEntriesIfNeeded();
  auto entries = loadManifest();
  const auto record = fittingRecord(sanitizedMessages(messages), roomKey);
  if (!record) {
    dropRoom(entries, roomKey);
    return;
  }
  store_->set(*record, recordKey(roomKey));
  recordAccess(entries, roomKey, record->size(), now);
}

void EditorialChatCache::removeAll() {
  for (const auto& key : store_->allKeys(kKeyPrefix)) store_->removeObject(key);
}

}  // namespace qel::conference
