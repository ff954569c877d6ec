// Keychain operations over a map, with statuses a test can force, for the
// credential stores' logic.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "services/keychain_credential_operations.hpp"

namespace qel::services::test {

class FakeKeychain final : public KeychainCredentialOperations {
 public:
  // Items by (service, account): their data.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items;
  std::vector<std::string> calls;
  std::vector<KeychainDictionary> queries;  // every query or attribute set, in order

  KeychainStatus forcedStatus = kKeychainSuccess;  // all four item operations, when not 0
  std::pair<KeychainStatus, std::optional<std::string>> defaultKeychain{kKeychainSuccess, "login"};
  std::map<KeychainStatus, std::string> messages{{-25293, "The user name or passphrase you entered is not correct."}};

  void store(const std::string& service, const std::string& account, std::string_view text) {
    items[{service, account}] = std::vector<std::uint8_t>(text.begin(), text.end());
  }

  std::pair<KeychainStatus, std::optional<KeychainValue>> copyMatching(const KeychainDictionary& query) override {
    note("copyMatching", query);
    if (forcedStatus != kKeychainSuccess) return {forcedStatus, std::nullopt};
    const auto it = items.find(keyOf(query));
    if (it == items.end()) return {kKeychainItemNotFound, std::nullopt};
    return {kKeychainSuccess, KeychainValue(it->second)};
  }
  KeychainStatus update(const KeychainDictionary& query, const KeychainDictionary& attributes) override {
    note("update", query);
    queries.push_back(attributes);
    if (forcedStatus != kKeychainSuccess) return forcedStatus;
    const auto it = items.find(keyOf(query));
    if (it == items.end()) return kKeychainItemNotFound;
    it->second = std::get<std::vector<std::uint8_t>>(attributes.at(std::string(keychain_key::valueData)));
    return kKeychainSuccess;
  }
  KeychainStatus add(const KeychainDictionary& attributes) override {
    note("add", attributes);
    if (forcedStatus != kKeychainSuccess) return forcedStatus;
    items[keyOf(attributes)] = std::get<std::vector<std::uint8_t>>(attributes.at(std::string(keychain_key::valueData)));
    return kKeychainSuccess;
  }
  KeychainStatus remove(const KeychainDictionary& query) override {
    note("remove", query);
    if (forcedStatus != kKeychainSuccess) return forcedStatus;
    return items.erase(keyOf(query)) > 0 ? kKeychainSuccess : kKeychainItemNotFound;
  }
  std::pair<KeychainStatus, std::optional<std::string>> copyDefaultKeychain() override {
    calls.emplace_back("copyDefaultKeychain");
    return defaultKeychain;
  }
  std::optional<std::string> errorMessage(KeychainStatus status) override {
    const auto it = messages.find(status);
    if (it == messages.end()) return std::nullopt;
    return it->second;
  }

 private:
  static std::pair<std::string, std::string> keyOf(const KeychainDictionary& d) {
    return {std::get<std::string>(d.at(std::string(keychain_key::service))),
            std::get<std::string>(d.at(std::string(keychain_key::account)))};
  }
  void note(const char* call, const KeychainDictionary& query) {
    calls.emplace_back(call);
    queries.push_back(query);
  }
};

}  // namespace qel::services::test
