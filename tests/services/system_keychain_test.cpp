// The credential store against a real Secret Service: gnome-keyring-daemon
// on a private session bus (dbus-run-session), with HOME and the XDG folders
// in a temporary folder, and items in the "session" collection, which lives
// in memory and needs no unlock prompt. The test re-runs this program inside
// that session; where no daemon starts, it skips and says why.
#include "services/system_keychain_credential_operations.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "services/credential_stores.hpp"
#include "support/temporary_folder.hpp"

extern char** environ;

namespace qel::services {
namespace {

constexpr const char* kInsideSessionVariable = "QEL_TEST_INSIDE_SECRET_SESSION";

void runInsidePrivateSession() {
  SystemKeychainCredentialOperations operations("session", std::chrono::seconds(10));
  const auto [status, collection] = operations.copyDefaultKeychain();
  if (status != kKeychainSuccess) {
    GTEST_SKIP() << "no Secret Service answered on the private bus (status " << status << ")";
  }
  ASSERT_TRUE(collection.has_value());

  auto shared = std::make_shared<SystemKeychainCredentialOperations>("session", std::chrono::seconds(10));
  KeychainStringCredentialStore store("com.qel.test", "streamer-key",
                                      KeychainStringCredentialStore::Backend::systemDefaultKeychain, shared);
  EXPECT_EQ(store.load().value(), std::nullopt);
  ASSERT_TRUE(store.save("key-1")) << describe(store.save("key-1").error());
  EXPECT_EQ(store.load().value(), "key-1");
  ASSERT_TRUE(store.save("key-2 \xc3\xa9"));
  EXPECT_EQ(store.load().value(), "key-2 \xc3\xa9");
  KeychainStringCredentialStore other("com.qel.test", "other-account",
                                      KeychainStringCredentialStore::Backend::systemDefaultKeychain, shared);
  EXPECT_EQ(other.load().value(), std::nullopt);
  ASSERT_TRUE(store.remove());
  EXPECT_EQ(store.load().value(), std::nullopt);
  ASSERT_TRUE(store.remove());

  SystemKeychainCredentialOperations missing("no-such-collection", std::chrono::seconds(10));
  EXPECT_EQ(missing.copyDefaultKeychain().first, kKeychainInvalidKeychain);
  KeychainStringCredentialStore unreachable("com.qel.test", "streamer-key",
                                            KeychainStringCredentialStore::Backend::systemDefaultKeychain,
                                            std::make_shared<SystemKeychainCredentialOperations>("no-such-collection"));
  const auto refused = unreachable.save("key-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<StoreError>(refused.error()).status, kKeychainInvalidKeychain);
  EXPECT_EQ(describe(refused.error()), "macOS Keychain error: No Secret Service or default collection is available.");
}

TEST(SystemKeychainTest, StoresReadsAndRemovesAnItemInAPrivateSecretService) {
  if (std::getenv(kInsideSessionVariable) != nullptr) {
    runInsidePrivateSession();
    return;
  }
  const platform::gpu::testing::TemporaryFolder home;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = (home.path() / "session.log").string();
  const std::string script =
      "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || exit 3; exec \"$0\" "
      "--gtest_filter=SystemKeychainTest.* >\"$1\" 2>&1";
  std::vector<std::string> args = {"timeout",   "120", "dbus-run-session", "--", "/bin/sh", "-c", script,
                                   self, log};
  std::vector<std::string> environment = {std::string(kInsideSessionVariable) + "=1",
                                          "HOME=" + home.path().string(),
                                          "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                          "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                          "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                          "XDG_RUNTIME_DIR=" + home.path().string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    for (const char* keep : {"PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TMPDIR="}) {
      if (text.starts_with(keep)) environment.emplace_back(text);
    }
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    GTEST_SKIP() << "dbus-run-session could not be started";
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::stringstream output;
  output << std::ifstream(log).rdbuf();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 3 || code == 127 || (code == 0 && output.str().find("[  SKIPPED ]") != std::string::npos)) {
    GTEST_SKIP() << "no gnome-keyring-daemon started on a private session bus (exit " << code << ")\n" << output.str();
  }
  EXPECT_EQ(code, 0) << output.str();
}

}  // namespace
}  // namespace qel::services
