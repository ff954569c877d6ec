// The key-value store on SQLite: one file, one table, every write its own
// committed transaction in WAL mode with full synchronisation, so a write
// that returned success survives a crash or power loss.
//
// Keys and values only ever travel as bound parameters. One connection per
// store, guarded by the store's mutex; several stores (or processes) may
// open the same file: a busy database is waited for, up to a few seconds.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/storage/key_value_store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qel::platform {

class SqliteKeyValueStore final : public KeyValueStore {
 public:
  // Opens (creating when needed) the database at `file`.
  static KeyValueResult<std::unique_ptr<SqliteKeyValueStore>> open(const std::filesystem::path& file);
  // Opens "<name>.sqlite3" in the application data folder (see
  // data_folder.hpp), creating the folder privately when needed.
  static KeyValueResult<std::unique_ptr<SqliteKeyValueStore>> openInDataFolder(std::string_view name = "defaults");

  ~SqliteKeyValueStore() override;

  KeyValueResult<void> set(std::string_view key, const KeyValue& value) override;
  std::optional<KeyValue> get(std::string_view key) const override;
  KeyValueResult<void> remove(std::string_view key) override;
  bool contains(std::string_view key) const override;
  std::vector<std::string> keys(std::string_view prefix = {}) const override;

 private:
  struct Statements;
  SqliteKeyValueStore(sqlite3* db, std::unique_ptr<Statements> statements);

  mutable std::mutex mutex_;
  // The connection and its prepared statements are used under mutex_ only.
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

}  // namespace qel::platform
