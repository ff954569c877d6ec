// The recent chat history of each room on this machine, so that a rejoin
// or a restart shows the room's messages again.
//
// One record per room (an envelope with the room's last messages) and one
// manifest of the stored rooms with their last access and size. The whole
// cache stays within 200 messages per room, 8 rooms, and 393,216 bytes per
// room and in total; rooms beyond the bounds go least recently used first.
// Every load and save validates everything it reads: a record that fails is
// deleted, invalid messages inside a valid record are dropped and the
// record rewritten. Nothing reports an error, logs or throws.
//
// Stored keys: "qel.editorial.chat.v2.room.<room key>" and
// "qel.editorial.chat.v2.manifest"; other keys under "qel.editorial.chat."
// hold an earlier format and are deleted at the first use of a cache.
//
// The player makes one cache over its defaults store and hands it to the
// chat; a chat without persistence makes its own over an
// InMemoryEditorialChatCacheStore.
//
// Threads: main loop only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conference/chat/chat_message.hpp"
#include "conference/editorial/editorial_chat_cache_store.hpp"
#include "platform/data/calendar_fields.hpp"

namespace qel::conference {

class EditorialChatCache {
 public:
  static constexpr std::size_t kMaximumMessagesPerRoom = 200;
  static constexpr std::size_t kMaximumRooms = 8;
  // Per record, and for all records together.
  static constexpr std::size_t kMaximumRecordBytes = 393216;
  static constexpr std::size_t kMaximumManifestBytes = 65536;
  static constexpr std::size_t kMaximumRoomKeyBytes = 1024;
  static constexpr std::int64_t kFormatVersion = 2;

  static constexpr std::string_view kKeyPrefix = "qel.editorial.chat.";
  static constexpr std::string_view kCurrentFormatPrefix = "qel.editorial.chat.v2.";
  static constexpr std::string_view kRoomKeyPrefix = "qel.editorial.chat.v2.room.";
  static constexpr std::string_view kManifestKey = "qel.editorial.chat.v2.manifest";

  struct Envelope {
    std::int64_t version = kFormatVersion;
    std::string roomKey;
    std::vector<ChatMessage> messages;
  };

  struct Entry {
    std::string roomKey;
    std::int64_t lastAccessMilliseconds = 0;
    std::int64_t byteCount = 0;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  struct Manifest {
    std::int64_t version = kFormatVersion;
    std::vector<Entry> entries;  // least recently accessed first
  };

  explicit EditorialChatCache(std::shared_ptr<EditorialChatCacheStore> store);
  EditorialChatCache(const EditorialChatCache&) = delete;
  EditorialChatCache& operator=(const EditorialChatCache&) = delete;

  // The room's messages in stored order; empty for an invalid room key
  // (nothing is touched then), when nothing is stored, or when the record
  // is oversized, unreadable, of another version or room (it is deleted).
  // Records the access.
  std::vector<ChatMessage> load(std::string_view roomKey, platform::SystemTime now);
  // Stores the valid messages among the last 200 of `messages` (oldest
  // first), as many of the newest as fit in a record. An empty list stores
  // an empty history. Nothing for an invalid room key.
  void save(std::span<const ChatMessage> messages, std::string_view roomKey, platform::SystemTime now);
  // Deletes every key under "qel.editorial.chat.".
  void removeAll();

  // Not empty, at most 1024 UTF-8 bytes, no control or format character.
  static bool isValidRoomKey(std::string_view roomKey);
  // The valid messages among the last 200, without a repeated sender and
  // wire id.
  static std::vector<ChatMessage> sanitizedMessages(std::span<const ChatMessage> messages);

  static std::optional<std::vector<std::uint8_t>> encode(const Envelope& envelope);
  static std::optional<Envelope> decodeEnvelope(std::span<const std::uint8_t> bytes);
  static std::optional<std::vector<std::uint8_t>> encode(const Manifest& manifest);
  static std::optional<Manifest> decodeManifest(std::span<const std::uint8_t> bytes);

  EditorialChatCacheStore& store() { return *store_; }
  bool purgedLegacyEntries() const { return purgedLegacyEntries_; }

 private:
  static std::string recordKey(std::string_view roomKey);

  // A room's record as stored and the envelope it decoded to.
  struct CheckedRecord {
    std::vector<std::uint8_t> bytes;
    Envelope envelope;
  };

  void purgeLegacyEntriesIfNeeded();
  // The kept entries. The check decodes every listed record; when `room`
  // is listed and kept, its record comes back in `checked` so a load reads
  // and decodes it once.
  std::vector<Entry> loadManifest(std::string_view room = {}, std::optional<CheckedRecord>* checked = nullptr);
  void saveManifest(const std::vector<Entry>& entries);
  void recordAccess(std::vector<Entry>& entries, std::string_view roomKey, std::size_t byteCount,
                    platform::SystemTime now);
  void dropRoom(std::vector<Entry>& entries, std::string_view roomKey);
  // The record of the longest run of newest messages that fits, or none.
  static std::optional<std::vector<std::uint8_t>> fittingRecord(const std::vector<ChatMessage>& messages,
                                                                std::string_view roomKey);

  std::shared_ptr<EditorialChatCacheStore> store_;
  bool purgedLegacyEntries_ = false;
};

}  // namespace qel::conference
