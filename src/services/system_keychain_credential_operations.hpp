// The credential keychain on the Secret Service (libsecret): generic items
// with the attributes "service" and "account" in one collection (the default
// collection unless another alias is given, such as "session" for items that
// must not outlive the login session).
//
// Statuses: 0; kKeychainItemNotFound; kKeychainInvalidKeychain when no
// Secret Service or no such collection answers; kKeychainOperationFailed for
// every other failure, with libsecret's message (never the secret) kept for
// errorMessage(). Every call is bounded by the time-out: a locked collection
// without a prompter can otherwise block for good. A call that times out is
// cancelled and reported as kKeychainOperationFailed.
//
// There is no fallback to a file: a secret is never written in the clear.
//
// Threads: calls may come from any thread; each runs on a short-lived thread
// of its own while the caller waits.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "services/keychain_credential_operations.hpp"

namespace qel::services {

class SystemKeychainCredentialOperations final : public KeychainCredentialOperations {
 public:
  explicit SystemKeychainCredentialOperations(std::string collectionAlias = "default",
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::pair<KeychainStatus, std::optional<KeychainValue>> copyMatching(const KeychainDictionary& query) override;
  KeychainStatus update(const KeychainDictionary& query, const KeychainDictionary& attributes) override;
  KeychainStatus add(const KeychainDictionary& attributes) override;
  KeychainStatus remove(const KeychainDictionary& query) override;
  std::pair<KeychainStatus, std::optional<std::string>> copyDefaultKeychain() override;
  std::optional<std::string> errorMessage(KeychainStatus status) override;

  struct Outcome {
    KeychainStatus status = kKeychainSuccess;
    std::optional<std::string> secret;   // lookups: the secret text; the default-keychain lookup: its path
    std::optional<std::string> message;  // failures: libsecret's text
  };

 private:
  KeychainStatus keep(const Outcome& outcome);

  const std::string collectionAlias_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::optional<std::string> lastFailure_;  // guarded by mutex_
};

}  // namespace qel::services
