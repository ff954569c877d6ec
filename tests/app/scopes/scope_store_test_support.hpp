// A defaults store that records every write and removal, and a store rig on
// a manual main loop.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/scopes/player_scope_store.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app::test {

class RecordingKeyValueStore final : public platform::KeyValueStore {
 public:
  platform::KeyValueResult<void> set(std::string_view key, const platform::KeyValue& value) override {
    writes.push_back("set " + std::string(key));
    return memory_.set(key, value);
  }
  std::optional<platform::KeyValue> get(std::string_view key) const override { return memory_.get(key); }
  platform::KeyValueResult<void> remove(std::string_view key) override {
    writes.push_back("remove " + std::string(key));
    return memory_.remove(key);
  }
  bool contains(std::string_view key) const override { return memory_.contains(key); }
  std::vector<std::string> keys(std::string_view prefix = {}) const override { return memory_.keys(prefix); }

  std::vector<std::string> writes;

 private:
  platform::MemoryKeyValueStore memory_;
};

struct ScopeStoreRig {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<RecordingKeyValueStore> defaults = std::make_shared<RecordingKeyValueStore>();
  std::vector<color::VideoScopeSettings> applied;
  std::vector<std::string> loadWrites;  // what the last make() wrote while loading

  // A store over what `defaults` holds now; writes start afresh.
  std::unique_ptr<PlayerScopeStore> make(bool withApply = true) {
    defaults->writes.clear();
    auto store = std::make_unique<PlayerScopeStore>(defaults, *loop);
    if (withApply) store->apply = [this](const color::VideoScopeSettings& settings) { applied.push_back(settings); };
    loadWrites = std::exchange(defaults->writes, {});
    return store;
  }
};

}  // namespace qel::app::test
