// Where the local chat history is kept: bytes under string keys. The cache
// reads and writes nothing else, and a store reports no errors (a write that
// did not land is found out at the next read, which validates everything).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/key_value_store.hpp"

namespace qel::conference {

class EditorialChatCacheStore {
 public:
  virtual ~EditorialChatCacheStore() = default;

  virtual std::optional<std::vector<std::uint8_t>> data(std::string_view key) const = 0;
  // Replaces what `key` held.
  virtual void set(std::span<const std::uint8_t> bytes, std::string_view key) = 0;
  // Removing a missing key is no error.
  virtual void removeObject(std::string_view key) = 0;
  // Every key that begins with `prefix`, in no particular order.
  virtual std::vector<std::string> allKeys(std::string_view prefix) const = 0;

 protected:
  EditorialChatCacheStore() = default;
  EditorialChatCacheStore(const EditorialChatCacheStore&) = delete;
  EditorialChatCacheStore& operator=(const EditorialChatCacheStore&) = delete;
};

// Over the player's defaults store, as byte values. A key that holds another
// type of value reads as missing.
class KeyValueEditorialChatCacheStore final : public EditorialChatCacheStore {
 public:
  explicit KeyValueEditorialChatCacheStore(std::shared_ptr<platform::KeyValueStore> store);

  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override;
  void set(std::span<const std::uint8_t> bytes, std::string_view key) override;
  void removeObject(std::string_view key) override;
  std::vector<std::string> allKeys(std::string_view prefix) const override;

 private:
  std::shared_ptr<platform::KeyValueStore> store_;
};

// A history that lives as long as its owner.
class InMemoryEditorialChatCacheStore final : public EditorialChatCacheStore {
 public:
  InMemoryEditorialChatCacheStore() = default;

  std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override;
  void set(std::span<const std::uint8_t> bytes, std::string_view key) override;
  void removeObject(std::string_view key) override;
  std::vector<std::string> allKeys(std::string_view prefix) const override;

  const std::map<std::string, std::vector<std::uint8_t>, std::less<>>& values() const { return values_; }

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> values_;
};

}  // namespace qel::conference
