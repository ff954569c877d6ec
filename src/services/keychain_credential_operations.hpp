// The four item operations of the credential keychain, the default-keychain
// lookup and the status texts, behind one interface so that the stores'
// logic runs over a fake in tests and over the Secret Service in programs.
//
// Queries and attributes are dictionaries keyed by the names below. Statuses
// are 32-bit: 0 success, kKeychainItemNotFound, kKeychainInvalidKeychain
// (no keychain service or default keychain answers) and, from the Secret
// Service backend, kKeychainOperationFailed for every other failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qel::services {

using KeychainStatus = std::int32_t;
inline constexpr KeychainStatus kKeychainSuccess = 0;
inline constexpr KeychainStatus kKeychainItemNotFound = -25300;
inline constexpr KeychainStatus kKeychainInvalidKeychain = -25295;
inline constexpr KeychainStatus kKeychainOperationFailed = -25291;

// Texts, flags, bytes, or a list of keychain names.
using KeychainValue = std::variant<std::string, bool, std::vector<std::uint8_t>, std::vector<std::string>>;
using KeychainDictionary = std::map<std::string, KeychainValue, std::less<>>;

namespace keychain_key {
inline constexpr std::string_view itemClass = "class";  // value: genericPassword
inline constexpr std::string_view service = "service";
inline constexpr std::string_view account = "account";
inline constexpr std::string_view returnData = "returnData";
inline constexpr std::string_view matchLimit = "matchLimit";  // value: matchLimitOne
inline constexpr std::string_view valueData = "valueData";
inline constexpr std::string_view accessible = "accessible";  // value: whenUnlockedThisDeviceOnly
inline constexpr std::string_view synchronizable = "synchronizable";
inline constexpr std::string_view useDataProtectionKeychain = "useDataProtectionKeychain";
inline constexpr std::string_view matchSearchList = "matchSearchList";
inline constexpr std::string_view useKeychain = "useKeychain";
}  // namespace keychain_key

namespace keychain_value {
inline constexpr std::string_view genericPassword = "genericPassword";
inline constexpr std::string_view matchLimitOne = "matchLimitOne";
inline constexpr std::string_view whenUnlockedThisDeviceOnly = "whenUnlockedThisDeviceOnly";
}  // namespace keychain_value

class KeychainCredentialOperations {
 public:
  virtual ~KeychainCredentialOperations() = default;

  // The matching item's data when the query asks for it.
  virtual std::pair<KeychainStatus, std::optional<KeychainValue>> copyMatching(const KeychainDictionary& query) = 0;
  virtual KeychainStatus update(const KeychainDictionary& query, const KeychainDictionary& attributes) = 0;
  virtual KeychainStatus add(const KeychainDictionary& attributes) = 0;
  virtual KeychainStatus remove(const KeychainDictionary& query) = 0;
  // The user's default keychain, by name; success without a name is possible.
  virtual std::pair<KeychainStatus, std::optional<std::string>> copyDefaultKeychain() = 0;
  // The platform's text for a status, if it has one.
  virtual std::optional<std::string> errorMessage(KeychainStatus status) = 0;
};

}  // namespace qel::services
