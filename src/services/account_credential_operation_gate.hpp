// Ties an operation's outcome to the account credential it started with: a
// snapshot taken at the start is current only while the gate has not been
// invalidated (sign-out, a replaced key) and the credential held now, trimmed,
// equals the snapshot's exactly. A value kept in its owner's state; no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/data/uuid.hpp"
#include "services/credential_stores.hpp"

namespace qel::services {

class AccountCredentialOperationGate {
 public:
  struct Snapshot {
    platform::Uuid generation;
    std::string credential;  // trimmed of white space and line breaks

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  AccountCredentialOperationGate();

  Snapshot snapshot(std::string_view credential) const;
  void invalidate();
  bool isCurrent(const Snapshot& snapshot, std::string_view credential) const;

  // Runs `operation` only when the snapshot is current; true when it ran.
  // The operation's own error comes back in place of true.
  template <class E>
  std::expected<bool, E> perform(const Snapshot& snapshot, std::string_view credential,
                                 const std::function<std::expected<void, E>()>& operation) const {
    if (!isCurrent(snapshot, credential)) return false;
    if (auto done = operation(); !done) return std::unexpected(done.error());
    return true;
  }

  // Saves the snapshot's credential as the persistence saves, only when the
  // snapshot is current; false (and no store touched) otherwise.
  CredentialResult<bool> persist(const Snapshot& snapshot, std::string_view credential,
                                 SecureStringCredentialPersistence& persistence) const;

  const platform::Uuid& generation() const { return generation_; }

 private:
  platform::Uuid generation_;
};

}  // namespace qel::services
