// A typed key-value store for user defaults and caches.
//
// A value keeps the type it was stored with: asking for another type reads
// as absent (an integer stored under "volume" is not a text, a boolean is
// not an integer), so a value written by another version of the program can
// never be misread. Writes report failure as values; a write that returns
// success is durable. Reads never fail loudly: a value that cannot be read
// is absent. Every store is safe to use from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::platform {

// Alternatives in a fixed order: text, integer, double, boolean, bytes.
using KeyValue = std::variant<std::string, std::int64_t, double, bool, std::vector<std::uint8_t>>;

struct KeyValueStoreError {
  enum class Kind : std::uint8_t {
    noDataFolder,  // the data folder could not be found or created
    cannotOpen,    // the database could not be opened or set up
    writeFailed,   // a set or remove did not reach storage
  };
  Kind kind = Kind::writeFailed;
  std::string detail;  // the underlying reason, for logs
  std::string description() const;
};

template <class T>
using KeyValueResult = std::expected<T, KeyValueStoreError>;

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  virtual KeyValueResult<void> set(std::string_view key, const KeyValue& value) = 0;
  virtual std::optional<KeyValue> get(std::string_view key) const = 0;
  // Removing a missing key succeeds.
  virtual KeyValueResult<void> remove(std::string_view key) = 0;
  virtual bool contains(std::string_view key) const = 0;
  // Keys that start with `prefix` (all keys for an empty prefix), in byte order.
  virtual std::vector<std::string> keys(std::string_view prefix = {}) const = 0;

  // Typed writes.
  KeyValueResult<void> setText(std::string_view key, std::string_view value);
  KeyValueResult<void> setInteger(std::string_view key, std::int64_t value);
  KeyValueResult<void> setDouble(std::string_view key, double value);
  KeyValueResult<void> setBoolean(std::string_view key, bool value);
  KeyValueResult<void> setBytes(std::string_view key, std::span<const std::uint8_t> value);

  // Typed reads: absent when the key is missing or holds another type.
  std::optional<std::string> getText(std::string_view key) const;
  std::optional<std::int64_t> getInteger(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;
  std::optional<bool> getBoolean(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> getBytes(std::string_view key) const;

 protected:
  KeyValueStore() = default;
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;
};

}  // namespace qel::platform
