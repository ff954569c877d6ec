#include "conference/editorial/editorial_chat_cache_store.hpp"

#include <utility>

namespace qel::conference {

KeyValueEditorialChatCacheStore::KeyValueEditorialChatCacheStore(std::shared_ptr<platform::KeyValueStore> store)
    : store_(std::move(store)) {}

std::optional<std::vector<std::uint8_t>> KeyValueEditorialChatCacheStore::data(std::string_view key) const {
  return store_->getBytes(key);
}

void KeyValueEditorialChatCacheStore::set(std::span<const std::uint8_t> bytes, std::string_view key) {
  (void)store_->setBytes(key, bytes);
}

void KeyValueEditorialChatCacheStore::removeObject(std::string_view key) { (void)store_->remove(key); }

std::vector<std::string> KeyValueEditorialChatCacheStore::allKeys(std::string_view prefix) const {
  return store_->keys(prefix);
}

std::optional<std::vector<std::uint8_t>> InMemoryEditorialChatCacheStore::data(std::string_view key) const {
  const auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void InMemoryEditorialChatCacheStore::set(std::span<const std::uint8_t> bytes, std::string_view key) {
  values_.insert_or_assign(std::string(key), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void InMemoryEditorialChatCacheStore::removeObject(std::string_view key) {
  if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

std::vector<std::string> InMemoryEditorialChatCacheStore::allKeys(std::string_view prefix) const {
  std::vector<std::string> keys;
  for (auto entry = values_.lower_bound(prefix); entry != values_.end() && entry->first.starts_with(prefix); ++entry) {
    keys.push_back(entry->first);
  }
  return keys;
}

}  // namespace qel::conference
