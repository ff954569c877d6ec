#include "services/credential_stores.hpp"

#include <fmt/format.h>

#include "core/whitespace_trim.hpp"
#include "platform/data/utf8_validation.hpp"

namespace qel::services {

namespace {
namespace key = keychain_key;
namespace value = keychain_value;
}  // namespace

// ---- Keychain item ---------------------------------------------------------------

KeychainStringCredentialStore::KeychainStringCredentialStore(std::string service, std::string account,
                                                             Backend backend,
                                                             std::shared_ptr<KeychainCredentialOperations> operations)
    : service_(std::move(service)), account_(std::move(account)), backend_(backend), operations_(std::move(operations)) {}

StoreError KeychainStringCredentialStore::keychainError(KeychainStatus status) const {
  return StoreError::keychain(status, operations_->errorMessage(status));
}

CredentialResult<KeychainDictionary> KeychainStringCredentialStore::baseQuery() const {
  KeychainDictionary query{{std::string(key::itemClass), std::string(value::genericPassword)},
                           {std::string(key::service), service_},
                           {std::string(key::account), account_}};
  if (backend_ == Backend::systemDefaultKeychain) {
    auto [status, keychain] = operations_->copyDefaultKeychain();
    if (status != kKeychainSuccess) return std::unexpected(keychainError(status));
    if (!keychain) return std::unexpected(keychainError(kKeychainInvalidKeychain));
    query[std::string(key::useDataProtectionKeychain)] = false;
    query[std::string(key::matchSearchList)] = std::vector<std::string>{*keychain};
    query[std::string(key::useKeychain)] = *keychain;
  } else {
    query[std::string(key::synchronizable)] = false;
    query[std::string(key::useDataProtectionKeychain)] = true;
  }
  return query;
}

CredentialResult<std::optional<std::string>> KeychainStringCredentialStore::load() {
  auto query = baseQuery();
  if (!query) return std::unexpected(query.error());
  (*query)[std::string(key::returnData)] = true;
  (*query)[std::string(key::matchLimit)] = std::string(value::matchLimitOne);
  auto [status, result] = operations_->copyMatching(*query);
  if (status == kKeychainItemNotFound) return std::optional<std::string>();
  if (status != kKeychainSuccess) return std::unexpected(keychainError(status));
  const auto* data = result ? std::get_if<std::vector<std::uint8_t>>(&*result) : nullptr;
  if (data == nullptr || data->empty() ||
      !platform::isValidUtf8(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()))) {
    return std::unexpected(StoreError::unreadableValue());
  }
  return std::optional<std::string>(std::string(data->begin(), data->end()));
}

CredentialResult<void> KeychainStringCredentialStore::save(std::string_view text) {
  if (text.empty() || !platform::isValidUtf8(text)) return std::unexpected(StoreError::invalidValue());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto query = baseQuery();
  if (!query) return std::unexpected(query.error());

  KeychainDictionary attributes{{std::string(key::valueData), std::vector<std::uint8_t>(bytes.begin(), bytes.end())}};
  if (backend_ == Backend::dataProtection) {
    attributes[std::string(key::accessible)] = std::string(value::whenUnlockedThisDeviceOnly);
  }
  KeychainStatus status = operations_->update(*query, attributes);
  if (status == kKeychainItemNotFound) {
    KeychainDictionary item = *query;
    for (auto& [name, entry] : attributes) item[name] = entry;
    status = operations_->add(item);
  }
  if (status != kKeychainSuccess) return std::unexpected(keychainError(status));
  return {};
}

CredentialResult<void> KeychainStringCredentialStore::remove() {
  auto query = baseQuery();
  if (!query) return std::unexpected(query.error());
  const KeychainStatus status = operations_->remove(*query);
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) return std::unexpected(keychainError(status));
  return {};
}

// ---- Legacy user default ---------------------------------------------------------------

UserDefaultsStringCredentialStore::UserDefaultsStringCredentialStore(std::shared_ptr<platform::KeyValueStore> defaults,
                                                                     std::string key)
    : defaults_(std::move(defaults)), key_(std::move(key)) {}

CredentialResult<std::optional<std::string>> UserDefaultsStringCredentialStore::load() {
  const auto stored = defaults_->get(key_);
  if (!stored) return std::optional<std::string>();
  if (const auto* text = std::get_if<std::string>(&*stored)) return std::optional<std::string>(*text);
  if (const auto* number = std::get_if<std::int64_t>(&*stored)) return std::optional<std::string>(fmt::format("{}", *number));
  if (const auto* number = std::get_if<double>(&*stored)) return std::optional<std::string>(fmt::format("{}", *number));
  return std::optional<std::string>();
}

CredentialResult<void> UserDefaultsStringCredentialStore::remove() {
  // A removal that does not reach storage leaves the legacy value to be
  // migrated again next time; nothing is lost, so it is not an error here.
  (void)defaults_->remove(key_);
  return {};
}

// ---- Composition ---------------------------------------------------------------

SecureStringCredentialPersistence::SecureStringCredentialPersistence(
    std::shared_ptr<StringCredentialStore> secureStore, std::shared_ptr<LegacyStringCredentialStore> legacyStore)
    : secureStore_(std::move(secureStore)), legacyStore_(std::move(legacyStore)) {}

SecureStringCredentialPersistence SecureStringCredentialPersistence::streamerKey(
    std::shared_ptr<platform::KeyValueStore> defaults, std::shared_ptr<KeychainCredentialOperations> operations) {
  return SecureStringCredentialPersistence(
      std::make_shared<KeychainStringCredentialStore>("com.qel.streamer", "streamer-key",
                                                      KeychainStringCredentialStore::Backend::systemDefaultKeychain,
                                                      std::move(operations)),
      std::make_shared<UserDefaultsStringCredentialStore>(std::move(defaults), "qel.streamerKey"));
}

CredentialResult<std::string> SecureStringCredentialPersistence::normalise(std::string_view text) {
  const std::string_view trimmed = core::trimmingWhitespaceAndNewlines(text);
  if (trimmed.empty()) return std::unexpected(PersistenceError{});
  return std::string(trimmed);
}

CredentialResult<std::optional<std::string>> SecureStringCredentialPersistence::load() {
  auto secure = secureStore_->load();
  if (!secure) return std::unexpected(secure.error());
  if (*secure) {
    auto normalised = normalise(**secure);
    if (!normalised) return std::unexpected(normalised.error());
    if (auto removed = legacyStore_->remove(); !removed) return std::unexpected(removed.error());
    return std::optional<std::string>(std::move(*normalised));
  }
  auto legacy = legacyStore_->load();
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return std::optional<std::string>();
  auto normalised = normalise(**legacy);
  if (!normalised) return std::unexpected(normalised.error());
  if (auto saved = secureStore_->save(*normalised); !saved) return std::unexpected(saved.error());
  if (auto removed = legacyStore_->remove(); !removed) return std::unexpected(removed.error());
  return std::optional<std::string>(std::move(*normalised));
}

CredentialResult<void> SecureStringCredentialPersistence::save(std::string_view text) {
  auto normalised = normalise(text);
  if (!normalised) return std::unexpected(normalised.error());
  if (auto saved = secureStore_->save(*normalised); !saved) return saved;
  return legacyStore_->remove();
}

CredentialResult<void> SecureStringCredentialPersistence::remove() {
  if (auto removed = legacyStore_->remove(); !removed) return removed;
  return secureStore_->remove();
}

}  // namespace qel::services
