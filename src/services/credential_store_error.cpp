#include "services/credential_store_error.hpp"

#include <fmt/format.h>

namespace qel::services {

std::string StoreError::description() const {
  switch (kind) {
    case Kind::keychain:
      if (platformMessage) return "macOS Keychain error: " + *platformMessage;
      return fmt::format("macOS Keychain error (status {}).", status);
    case Kind::invalidValue:
      return "The credential is empty.";
    case Kind::unreadableValue:
      return "The saved credential is unreadable.";
  }
  return "The saved credential is unreadable.";
}

std::string describe(const CredentialError& error) {
  return std::visit([](const auto& e) { return e.description(); }, error);
}

}  // namespace qel::services
