/*
 * Puts typed reads and writes on top of the virtual get and set of a store. Each write wraps its
 * value in the matching KeyValue alternative, and each read accepts that alternative alone. No
 * data or lock lives here, so durability, locking and write errors come from the derived store.
 */
#include "platform/storage/key_value_store.hpp"

#include <fmt/format.h>

namespace qel::platform {

namespace {

// Matches the held alternative exactly and converts nothing: a stored integer 1 is absent when
// read as a double or a boolean. The value is a local copy, so its text or bytes can be moved out.
template <class T>
std::optional<T> getAs(const KeyValueStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return std::nullopt;
  if (auto* typed = std::get_if<T>(&*value)) return std::move(*typed);
  return std::nullopt;
}

}  // namespace

std::string KeyValueStoreError::description() const {
  switch (kind) {
    case Kind::noDataFolder: return fmt::format("No folder for the settings store ({})", detail);
    case Kind::cannotOpen: return fmt::format("Cannot open the settings store ({})", detail);
    case Kind::writeFailed: return fmt::format("Cannot save to the settings store ({})", detail);
  }
  return detail;
}

// The alternative is named because a string_view does not convert to std::string implicitly; the
// text is copied into the value.
KeyValueResult<void> KeyValueStore::setText(std::string_view key, std::string_view value) {
  return set(key, KeyValue(std::in_place_type<std::string>, value));
}

KeyValueResult<void> KeyValueStore::setInteger(std::string_view key, std::int64_t value) {
  return set(key, KeyValue(std::in_place_type<std::int64_t>, value));
}

KeyValueResult<void> KeyValueStore::setDouble(std::string_view key, double value) {
  return set(key, KeyValue(std::in_place_type<double>, value));
}

KeyValueResult<void> KeyValueStore::setBoolean(std::string_view key, bool value) {
  return set(key, KeyValue(std::in_place_type<bool>, value));
}

// An empty span is stored as an empty byte vector, which reads back as present.
KeyValueResult<void> KeyValueStore::setBytes(std::string_view key, std::span<const std::uint8_t> value) {
  return set(key, KeyValue(std::in_place_type<std::vector<std::uint8_t>>, value.begin(), value.end()));
}

std::optional<std::string> KeyValueStore::getText(std::string_view key) const { return getAs<std::string>(*this, key); }
std::optional<std::int64_t> KeyValueStore::getInteger(std::string_view key) const {
  return getAs<std::int64_t>(*this, key);
}
std::optional<double> KeyValueStore::getDouble(std::string_view key) const { return getAs<double>(*this, key); }
std::optional<bool> KeyValueStore::getBoolean(std::string_view key) const { return getAs<bool>(*this, key); }
std::optional<std::vector<std::uint8_t>> KeyValueStore::getBytes(std::string_view key) const {
  return getAs<std::vector<std::uint8_t>>(*this, key);
}

}  // namespace qel::platform
