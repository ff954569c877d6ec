#include "platform/storage/sqlite_key_value_store.hpp"

#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/storage/data_folder.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform {

namespace {

// SQLite's default limit on a text or blob, kept below int's range so the
// lengths we bind are never negative (which SQLite would read as
// "up to a NUL").
constexpr std::size_t kMaxItemBytes = 1'000'000'000;

// How long a write waits for another connection's transaction to finish.
constexpr int kBusyTimeoutMilliseconds = 5000;

// The type of each stored value, as written to the file. Fixed forever: a
// file written by one version is read by the next.
enum class StoredType : int { text = 1, integer = 2, real = 3, boolean = 4, bytes = 5 };

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries ("
    " key TEXT PRIMARY KEY NOT NULL,"
    " type INTEGER NOT NULL,"
    " value"  // no declared type: SQLite keeps what is bound, unconverted
    ") WITHOUT ROWID";

KeyValueStoreError sqliteError(KeyValueStoreError::Kind kind, sqlite3* db, std::string_view what) {
  return {kind, fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory")};
}

// A bound statement resets (and drops its bindings) when leaving scope, so
// no statement stays mid-step holding a read transaction open.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  ~StatementUse() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

// Reads answer "absent" on failure (the interface promises no read errors);
// the reason still goes to the log.
int stepForRead(sqlite3* db, sqlite3_stmt* statement) {
  const int status = sqlite3_step(statement);
  if (status != SQLITE_ROW && status != SQLITE_DONE) {
    logger("qel.platform.storage")->warn("Settings store read failed: {}", sqlite3_errmsg(db));
  }
  return status;
}

// SQLite binds a null pointer as NULL; an empty text or blob needs a real one.
const char* nonNull(const char* data) { return data != nullptr ? data : ""; }

bool fitsLimit(std::string_view key) { return key.size() <= kMaxItemBytes; }

bool fitsLimit(const KeyValue& value) {
  if (auto* text = std::get_if<std::string>(&value)) return text->size() <= kMaxItemBytes;
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&value)) return bytes->size() <= kMaxItemBytes;
  return true;
}

int bindKey(sqlite3_stmt* statement, int index, std::string_view key) {
  return sqlite3_bind_text(statement, index, nonNull(key.data()), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

int bindValue(sqlite3_stmt* statement, int index, const KeyValue& value) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int operator()(const std::string& v) const {
      return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
    // SQLite stores NaN as NULL; a NULL double reads back as NaN.
    int operator()(double v) const { return std::isnan(v) ? sqlite3_bind_null(s, i) : sqlite3_bind_double(s, i, v); }
    int operator()(bool v) const { return sqlite3_bind_int(s, i, v ? 1 : 0); }
    int operator()(const std::vector<std::uint8_t>& v) const {
      return sqlite3_bind_blob(s, i, v.empty() ? "" : static_cast<const void*>(v.data()), static_cast<int>(v.size()),
                               SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{statement, index}, value);
}

StoredType storedTypeOf(const KeyValue& value) {
  switch (value.index()) {
    case 0: return StoredType::text;
    case 1: return StoredType::integer;
    case 2: return StoredType::real;
    case 3: return StoredType::boolean;
    default: return StoredType::bytes;
  }
}

std::optional<KeyValue> readValue(sqlite3_stmt* statement, int typeColumn, int valueColumn) {
  const auto type = static_cast<StoredType>(sqlite3_column_int(statement, typeColumn));
  const int columnType = sqlite3_column_type(statement, valueColumn);
  switch (type) {
    case StoredType::text: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, valueColumn));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, valueColumn));
      return KeyValue(std::in_place_type<std::string>, text != nullptr ? std::string(text, size) : std::string());
    }
    case StoredType::integer:
      if (columnType != SQLITE_INTEGER) return std::nullopt;
      return KeyValue(std::in_place_type<std::int64_t>, sqlite3_column_int64(statement, valueColumn));
    case StoredType::real:
      if (columnType == SQLITE_NULL) return KeyValue(std::in_place_type<double>, std::nan(""));
      if (columnType != SQLITE_FLOAT) return std::nullopt;
      return KeyValue(std::in_place_type<double>, sqlite3_column_double(statement, valueColumn));
    case StoredType::boolean:
      if (columnType != SQLITE_INTEGER) return std::nullopt;
      return KeyValue(std::in_place_type<bool>, sqlite3_column_int64(statement, valueColumn) != 0);
    case StoredType::bytes: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, valueColumn));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, valueColumn));
      if (data == nullptr) return KeyValue(std::in_place_type<std::vector<std::uint8_t>>);
      return KeyValue(std::in_place_type<std::vector<std::uint8_t>>, data, data + size);
    }
  }
  return std::nullopt;  // a type this version does not know
}

}  // namespace

struct SqliteKeyValueStore::Statements {
  sqlite3_stmt* get = nullptr;
  sqlite3_stmt* set = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* contains = nullptr;
  sqlite3_stmt* keysFrom = nullptr;

  ~Statements() {
    for (sqlite3_stmt* s : {get, set, remove, contains, keysFrom}) sqlite3_finalize(s);
  }
};

KeyValueResult<std::unique_ptr<SqliteKeyValueStore>> SqliteKeyValueStore::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    auto error = sqliteError(KeyValueStoreError::Kind::cannotOpen, db, file.string());
    sqlite3_close_v2(db);
    return std::unexpected(error);
  }
  auto fail = [&](std::string_view what) {
    auto error = sqliteError(KeyValueStoreError::Kind::cannotOpen, db, fmt::format("{}: {}", file.string(), what));
    return std::unexpected(error);
  };
  // Each statement commits on its own; with WAL and synchronous=FULL the
  // commit is on disk before the call returns.
  sqlite3_busy_timeout(db, kBusyTimeoutMilliseconds);
  sqlite3_extended_result_codes(db, 1);
  for (const char* setup : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", kSchema}) {
    if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
      auto error = fail(setup);
      sqlite3_close_v2(db);
      return error;
    }
  }

  auto statements = std::make_unique<Statements>();
  const std::pair<sqlite3_stmt**, const char*> sql[] = {
      {&statements->get, "SELECT type, value FROM entries WHERE key = ?1"},
      {&statements->set, "INSERT OR REPLACE INTO entries (key, type, value) VALUES (?1, ?2, ?3)"},
      {&statements->remove, "DELETE FROM entries WHERE key = ?1"},
      {&statements->contains, "SELECT 1 FROM entries WHERE key = ?1"},
      // Keys sort bytewise, so the keys with a prefix follow the prefix itself.
      {&statements->keysFrom, "SELECT key FROM entries WHERE key >= ?1 ORDER BY key"},
  };
  for (const auto& [target, text] : sql) {
    if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, target, nullptr) != SQLITE_OK) {
      auto error = fail(text);
      statements.reset();
      sqlite3_close_v2(db);
      return error;
    }
  }
  return std::unique_ptr<SqliteKeyValueStore>(new SqliteKeyValueStore(db, std::move(statements)));
}

KeyValueResult<std::unique_ptr<SqliteKeyValueStore>> SqliteKeyValueStore::openInDataFolder(std::string_view name) {
  // The name becomes a file name inside the folder, never a path out of it.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::unexpected(
        KeyValueStoreError{KeyValueStoreError::Kind::cannotOpen, fmt::format("invalid store name \"{}\"", name)});
  }
  auto folder = appDataFolder();
  if (!folder)
    return std::unexpected(KeyValueStoreError{KeyValueStoreError::Kind::noDataFolder, folder.error().description()});
  return open(*folder / fmt::format("{}.sqlite3", name));
}

SqliteKeyValueStore::SqliteKeyValueStore(sqlite3* db, std::unique_ptr<Statements> statements)
    : db_(db), statements_(std::move(statements)) {}

SqliteKeyValueStore::~SqliteKeyValueStore() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

KeyValueResult<void> SqliteKeyValueStore::set(std::string_view key, const KeyValue& value) {
  if (!fitsLimit(key) || !fitsLimit(value)) {
    return std::unexpected(KeyValueStoreError{KeyValueStoreError::Kind::writeFailed, "key or value too large"});
  }
  std::lock_guard lock(mutex_);
  StatementUse use(statements_->set);
  if (bindKey(use.get(), 1, key) != SQLITE_OK ||
      sqlite3_bind_int(use.get(), 2, static_cast<int>(storedTypeOf(value))) != SQLITE_OK ||
      bindValue(use.get(), 3, value) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_DONE) {
    return std::unexpected(sqliteError(KeyValueStoreError::Kind::writeFailed, db_, key));
  }
  return {};
}

std::optional<KeyValue> SqliteKeyValueStore::get(std::string_view key) const {
  if (!fitsLimit(key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  StatementUse use(statements_->get);
  if (bindKey(use.get(), 1, key) != SQLITE_OK || stepForRead(db_, use.get()) != SQLITE_ROW) return std::nullopt;
  return readValue(use.get(), 0, 1);
}

KeyValueResult<void> SqliteKeyValueStore::remove(std::string_view key) {
  if (!fitsLimit(key)) return {};  // such a key cannot have been stored
  std::lock_guard lock(mutex_);
  StatementUse use(statements_->remove);
  if (bindKey(use.get(), 1, key) != SQLITE_OK || sqlite3_step(use.get()) != SQLITE_DONE) {
    return std::unexpected(sqliteError(KeyValueStoreError::Kind::writeFailed, db_, key));
  }
  return {};
}

bool SqliteKeyValueStore::contains(std::string_view key) const {
  if (!fitsLimit(key)) return false;
  std::lock_guard lock(mutex_);
  StatementUse use(statements_->contains);
  return bindKey(use.get(), 1, key) == SQLITE_OK && stepForRead(db_, use.get()) == SQLITE_ROW;
}

std::vector<std::string> SqliteKeyValueStore::keys(std::string_view prefix) const {
  std::vector<std::string> out;
  if (!fitsLimit(prefix)) return out;
  std::lock_guard lock(mutex_);
  StatementUse use(statements_->keysFrom);
  if (bindKey(use.get(), 1, prefix) != SQLITE_OK) return out;
  while (stepForRead(db_, use.get()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 0));
    std::string key = text != nullptr ? std::string(text, size) : std::string();
    if (!key.starts_with(prefix)) break;
    out.push_back(std::move(key));
  }
  return out;
}

}  // namespace qel::platform
