// The key-value store kept in memory, for tests and for runs that must leave
// nothing behind. Writes can be made to fail, so callers' failure paths can
// be tested.
#pragma once

#include <map>
#include <mutex>

#include "platform/storage/key_value_store.hpp"

namespace qel::platform {

class MemoryKeyValueStore final : public KeyValueStore {
 public:
  MemoryKeyValueStore() = default;

  KeyValueResult<void> set(std::string_view key, const KeyValue& value) override;
  std::optional<KeyValue> get(std::string_view key) const override;
  KeyValueResult<void> remove(std::string_view key) override;
  bool contains(std::string_view key) const override;
  std::vector<std::string> keys(std::string_view prefix = {}) const override;

  // While set, every set and remove fails with writeFailed and changes nothing.
  void setFailingWrites(bool failing);

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  std::map<std::string, KeyValue, std::less<>> entries_;
  bool failingWrites_ = false;
};

}  // namespace qel::platform
