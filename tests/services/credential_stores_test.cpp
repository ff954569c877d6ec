#include "services/credential_stores.hpp"

#include <gtest/gtest.h>

#include "fake_keychain.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "services/account_credential_operation_gate.hpp"

namespace qel::services {
namespace {

using Backend = KeychainStringCredentialStore::Backend;
using test::FakeKeychain;

const std::pair<std::string, std::string> kItem{"com.qel.streamer", "streamer-key"};

class CredentialStoresTest : public ::testing::Test {
 protected:
  std::optional<std::string> keychainValue() const {
    const auto it = keychain->items.find(kItem);
    if (it == keychain->items.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }

  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<platform::MemoryKeyValueStore> defaults = std::make_shared<platform::MemoryKeyValueStore>();
  SecureStringCredentialPersistence persistence = SecureStringCredentialPersistence::streamerKey(defaults, keychain);
};

TEST_F(CredentialStoresTest, BaseQueriesOfTheTwoBackends) {
  KeychainStringCredentialStore system("svc", "acct", Backend::systemDefaultKeychain, keychain);
  EXPECT_EQ(system.baseQuery().value(),
            (KeychainDictionary{{"class", std::string("genericPassword")},
                                {"service", std::string("svc")},
                                {"account", std::string("acct")},
                                {"useDataProtectionKeychain", false},
                                {"matchSearchList", std::vector<std::string>{"login"}},
                                {"useKeychain", std::string("login")}}));
  KeychainStringCredentialStore protectedStore("svc", "acct", Backend::dataProtection, keychain);
  EXPECT_EQ(protectedStore.baseQuery().value(),
            (KeychainDictionary{{"class", std::string("genericPassword")},
                                {"service", std::string("svc")},
                                {"account", std::string("acct")},
                                {"synchronizable", false},
                                {"useDataProtectionKeychain", true}}));
  ASSERT_TRUE(protectedStore.save("k"));
  EXPECT_EQ(keychain->queries.back().at("accessible"), KeychainValue(std::string("whenUnlockedThisDeviceOnly")));
}

TEST_F(CredentialStoresTest, AMissingDefaultKeychainFailsEveryOperation) {
  KeychainStringCredentialStore store("svc", "acct", Backend::systemDefaultKeychain, keychain);
  struct Row {
    std::pair<KeychainStatus, std::optional<std::string>> lookup;
    KeychainStatus status;
  };
  for (const Row& row : {Row{{kKeychainSuccess, std::nullopt}, kKeychainInvalidKeychain}, Row{{-25293, std::nullopt}, -25293}}) {
    keychain->defaultKeychain = row.lookup;
    const StoreError expected = StoreError::keychain(row.status, keychain->errorMessage(row.status));
    EXPECT_EQ(std::get<StoreError>(store.load().error()), expected);
    EXPECT_EQ(std::get<StoreError>(store.save("x").error()), expected);
    EXPECT_EQ(std::get<StoreError>(store.remove().error()), expected);
  }
  EXPECT_EQ(std::ranges::count(keychain->calls, std::string("copyDefaultKeychain")), 6);
  EXPECT_EQ(keychain->calls.size(), 6u);  // no item operation was tried
}

TEST_F(CredentialStoresTest, KeychainStoreReadsWritesAndReportsDamage) {
  KeychainStringCredentialStore store(kItem.first, kItem.second, Backend::systemDefaultKeychain, keychain);
  EXPECT_EQ(store.load().value(), std::nullopt);
  ASSERT_TRUE(store.save("key-1"));
  EXPECT_EQ(keychain->calls, (std::vector<std::string>{"copyDefaultKeychain", "copyMatching", "copyDefaultKeychain",
                                                       "update", "add"}));
  ASSERT_TRUE(store.save("key-2"));
  EXPECT_EQ(keychain->calls.back(), "update");
  EXPECT_EQ(store.load().value(), "key-2");

  EXPECT_EQ(std::get<StoreError>(store.save("").error()), StoreError::invalidValue());
  EXPECT_EQ(std::get<StoreError>(store.save("\xff").error()), StoreError::invalidValue());
  for (const std::string& damaged : {std::string(""), std::string("\xc3")}) {
    keychain->store(kItem.first, kItem.second, damaged);
    EXPECT_EQ(std::get<StoreError>(store.load().error()), StoreError::unreadableValue());
  }
  ASSERT_TRUE(store.remove());
  ASSERT_TRUE(store.remove());  // nothing stored: still a success

  keychain->forcedStatus = -25293;
  const auto failed = store.load();
  EXPECT_EQ(describe(failed.error()), "macOS Keychain error: The user name or passphrase you entered is not correct.");
  keychain->forcedStatus = -61;
  EXPECT_EQ(describe(store.remove().error()), "macOS Keychain error (status -61).");
}

TEST_F(CredentialStoresTest, LegacyEntryIsMigratedOnceAndTrimmed) {
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "  key-1 \n"));
  EXPECT_EQ(persistence.load().value(), "key-1");
  EXPECT_EQ(keychainValue(), "key-1");
  EXPECT_FALSE(defaults->contains("qel.streamerKey"));
  EXPECT_EQ(persistence.load().value(), "key-1");

  ASSERT_TRUE(defaults->setInteger("qel.streamerKey", 42));
  keychain->items.clear();
  EXPECT_EQ(persistence.load().value(), "42");
}

TEST_F(CredentialStoresTest, KeychainValueWinsAndTheLegacyEntryGoes) {
  keychain->store(kItem.first, kItem.second, " kc-key ");
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "legacy"));
  EXPECT_EQ(persistence.load().value(), "kc-key");
  EXPECT_FALSE(defaults->contains("qel.streamerKey"));
  keychain->store(kItem.first, kItem.second, " \t");
  EXPECT_EQ(std::get<PersistenceError>(persistence.load().error()), PersistenceError{});
}

TEST_F(CredentialStoresTest, BlankValuesAreRefusedAndNothingIsLost) {
  EXPECT_EQ(persistence.load().value(), std::nullopt);
  EXPECT_TRUE(keychain->items.empty());

  ASSERT_TRUE(defaults->setText("qel.streamerKey", "   "));
  const auto blank = persistence.load();
  EXPECT_EQ(describe(blank.error()), "The credential is empty.");
  EXPECT_TRUE(defaults->contains("qel.streamerKey"));

  keychain->calls.clear();
  EXPECT_TRUE(std::holds_alternative<PersistenceError>(persistence.save(" \n").error()));
  EXPECT_TRUE(keychain->calls.empty());

  // A keychain that refuses the value keeps the legacy entry in place.
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "legacy"));
  keychain->forcedStatus = -25293;
  EXPECT_FALSE(persistence.load());
  EXPECT_EQ(defaults->getText("qel.streamerKey"), "legacy");
  EXPECT_FALSE(persistence.save("new"));
  EXPECT_EQ(defaults->getText("qel.streamerKey"), "legacy");
}

TEST_F(CredentialStoresTest, SaveAndDeleteTouchBothStores) {
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "old"));
  ASSERT_TRUE(persistence.save(" new "));
  EXPECT_EQ(keychainValue(), "new");
  EXPECT_FALSE(defaults->contains("qel.streamerKey"));
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "old"));
  ASSERT_TRUE(persistence.remove());
  EXPECT_EQ(keychainValue(), std::nullopt);
  EXPECT_FALSE(defaults->contains("qel.streamerKey"));
  ASSERT_TRUE(persistence.remove());
}

TEST_F(CredentialStoresTest, GateAppliesOnlyCurrentSnapshots) {
  AccountCredentialOperationGate gate;
  const auto snapshot = gate.snapshot("  key-1\n");
  EXPECT_TRUE(gate.isCurrent(snapshot, "key-1"));
  EXPECT_TRUE(gate.isCurrent(snapshot, "\tkey-1 "));
  EXPECT_FALSE(gate.isCurrent(snapshot, "KEY-1"));
  EXPECT_FALSE(gate.isCurrent(gate.snapshot("  "), "  "));

  int runs = 0;
  const std::function<std::expected<void, std::string>()> operation = [&runs]() -> std::expected<void, std::string> {
    ++runs;
    return {};
  };
  EXPECT_EQ(gate.perform(snapshot, "key-1", operation), true);
  const std::function<std::expected<void, std::string>()> failing = [] {
    return std::expected<void, std::string>(std::unexpected("refused"));
  };
  EXPECT_EQ(gate.perform(snapshot, "key-1", failing).error(), "refused");

  ASSERT_TRUE(defaults->setText("qel.streamerKey", "legacy"));
  EXPECT_EQ(gate.persist(snapshot, " key-1", persistence).value(), true);
  EXPECT_EQ(keychainValue(), "key-1");

  gate.invalidate();
  ASSERT_TRUE(defaults->setText("qel.streamerKey", "legacy"));
  keychain->calls.clear();
  EXPECT_FALSE(gate.isCurrent(snapshot, "key-1"));
  EXPECT_EQ(gate.perform(snapshot, "key-1", operation), false);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(gate.persist(snapshot, "key-1", persistence).value(), false);
  EXPECT_TRUE(keychain->calls.empty());
  EXPECT_EQ(defaults->getText("qel.streamerKey"), "legacy");
}

}  // namespace
}  // namespace qel::services
