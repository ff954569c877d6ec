// Where the sending application keeps its streamer key: one item in the
// keychain (KeychainStringCredentialStore), an older user-defaults entry that
// is only read and removed (UserDefaultsStringCredentialStore), and their
// composition (SecureStringCredentialPersistence), which trims the text,
// prefers the keychain, moves a legacy value into it and removes the legacy
// entry only once the keychain holds the value.
//
// All calls are synchronous; the stores keep no state besides their
// settings and hold no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/storage/key_value_store.hpp"
#include "services/credential_store_error.hpp"
#include "services/keychain_credential_operations.hpp"

namespace qel::services {

class StringCredentialStore {
 public:
  virtual ~StringCredentialStore() = default;
  virtual CredentialResult<std::optional<std::string>> load() = 0;
  virtual CredentialResult<void> save(std::string_view value) = 0;
  virtual CredentialResult<void> remove() = 0;
};

class LegacyStringCredentialStore {
 public:
  virtual ~LegacyStringCredentialStore() = default;
  virtual CredentialResult<std::optional<std::string>> load() = 0;
  virtual CredentialResult<void> remove() = 0;
};

class KeychainStringCredentialStore final : public StringCredentialStore {
 public:
  enum class Backend : std::uint8_t { dataProtection, systemDefaultKeychain };

  KeychainStringCredentialStore(std::string service, std::string account, Backend backend,
                                std::shared_ptr<KeychainCredentialOperations> operations);

  CredentialResult<std::optional<std::string>> load() override;
  CredentialResult<void> save(std::string_view value) override;
  CredentialResult<void> remove() override;

  // The query every operation starts from.
  CredentialResult<KeychainDictionary> baseQuery() const;

 private:
  StoreError keychainError(KeychainStatus status) const;

  std::string service_;
  std::string account_;
  Backend backend_;
  std::shared_ptr<KeychainCredentialOperations> operations_;
};

class UserDefaultsStringCredentialStore final : public LegacyStringCredentialStore {
 public:
  UserDefaultsStringCredentialStore(std::shared_ptr<platform::KeyValueStore> defaults, std::string key);

  // A stored text unchanged, an integer as its decimal text; absent for
  // anything else.
  CredentialResult<std::optional<std::string>> load() override;
  CredentialResult<void> remove() override;

 private:
  std::shared_ptr<platform::KeyValueStore> defaults_;
  std::string key_;
};

class SecureStringCredentialPersistence {
 public:
  SecureStringCredentialPersistence(std::shared_ptr<StringCredentialStore> secureStore,
                                    std::shared_ptr<LegacyStringCredentialStore> legacyStore);

  // The streamer key: keychain item "com.qel.streamer" / "streamer-key" in
  // the default keychain, legacy entry "qel.streamerKey".
  static SecureStringCredentialPersistence streamerKey(std::shared_ptr<platform::KeyValueStore> defaults,
                                                       std::shared_ptr<KeychainCredentialOperations> operations);

  CredentialResult<std::optional<std::string>> load();
  CredentialResult<void> save(std::string_view value);
  CredentialResult<void> remove();

  // Trimmed of white space and line breaks; emptyCredential when blank.
  static CredentialResult<std::string> normalise(std::string_view value);

 private:
  std::shared_ptr<StringCredentialStore> secureStore_;
  std::shared_ptr<LegacyStringCredentialStore> legacyStore_;
};

}  // namespace qel::services
