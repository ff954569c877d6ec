// The errors of the credential stores and of their composition.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "services/keychain_credential_operations.hpp"

namespace qel::services {

// The keychain store's error.
struct StoreError {
  enum class Kind : std::uint8_t { keychain, invalidValue, unreadableValue };
  Kind kind = Kind::keychain;
  KeychainStatus status = 0;                  // keychain
  std::optional<std::string> platformMessage;  // keychain: the platform's text for the status

  static StoreError keychain(KeychainStatus status, std::optional<std::string> message) {
    return {Kind::keychain, status, std::move(message)};
  }
  static StoreError invalidValue() { return {Kind::invalidValue, 0, {}}; }
  static StoreError unreadableValue() { return {Kind::unreadableValue, 0, {}}; }

  std::string description() const;
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// The persistence's own error: a credential that is blank after trimming.
struct PersistenceError {
  enum class Kind : std::uint8_t { emptyCredential };
  Kind kind = Kind::emptyCredential;

  std::string description() const { return "The credential is empty."; }
  friend bool operator==(const PersistenceError&, const PersistenceError&) = default;
};

using CredentialError = std::variant<StoreError, PersistenceError>;
std::string describe(const CredentialError& error);

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

}  // namespace qel::services
