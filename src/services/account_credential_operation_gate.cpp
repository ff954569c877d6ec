#include "services/account_credential_operation_gate.hpp"

#include "core/whitespace_trim.hpp"

namespace qel::services {

AccountCredentialOperationGate::AccountCredentialOperationGate() : generation_(platform::Uuid::generate()) {}

AccountCredentialOperationGate::Snapshot AccountCredentialOperationGate::snapshot(std::string_view credential) const {
  return {generation_, std::string(core::trimmingWhitespaceAndNewlines(credential))};
}

void AccountCredentialOperationGate::invalidate() { generation_ = platform::Uuid::generate(); }

bool AccountCredentialOperationGate::isCurrent(const Snapshot& snapshot, std::string_view credential) const {
  return snapshot.generation == generation_ && !snapshot.credential.empty() &&
         core::trimmingWhitespaceAndNewlines(credential) == snapshot.credential;
}

CredentialResult<bool> AccountCredentialOperationGate::persist(const Snapshot& snapshot, std::string_view credential,
                                                               SecureStringCredentialPersistence& persistence) const {
  if (!isCurrent(snapshot, credential)) return false;
  if (auto saved = persistence.save(snapshot.credential); !saved) return std::unexpected(saved.error());
  return true;
}

}  // namespace qel::services
