/*
 * Checks key-value stores and the folder their data lives in. One parameterised suite puts the
 * memory and SQLite backends through the same contract: typed values, odd keys and values, prefix
 * listing and use from several threads. Separate tests then cover what is particular to each
 * backend, such as persistence, sharing a file between connections, failures to open and injected
 * write failures. The last tests cover how the data folder is chosen and created. Tests that touch
 * the disk work in a TempFolder, and failures are expected as returned error values, not
 * exceptions.
 */
#include "platform/storage/key_value_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "platform/storage/data_folder.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "platform/storage/sqlite_key_value_store.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// A private temporary folder, removed with everything in it.
class TempFolder {
 public:
  // mkdtemp creates the folder and writes the final name over the X characters, so it needs a
  // writable buffer. If it fails, path_ stays empty.
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qel-kv-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, and an
    // empty path means there is no folder to remove.
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- Behaviour every backend shares ----------------------------------------

class KeyValueStoreContract : public ::testing::TestWithParam<const char*> {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so store() is not called on a null
  // pointer. The folder is checked first because an empty path would put store.sqlite3 in the
  // working directory.
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Wrapped in a string_view to compare the characters; comparing the raw pointers would depend
    // on where the literals are placed.
    if (std::string_view(GetParam()) == "sqlite") {
      auto opened = SqliteKeyValueStore::open(folder_.path() / "store.sqlite3");
      ASSERT_TRUE(opened) << opened.error().description();
      store_ = std::move(*opened);
    } else {
      store_ = std::make_unique<MemoryKeyValueStore>();
    }
  }

  KeyValueStore& store() { return *store_; }

 private:
  // Declared before store_ so that it is destroyed after it: the database is closed before its
  // folder is deleted.
  TempFolder folder_;
  std::unique_ptr<KeyValueStore> store_;
};

TEST_P(KeyValueStoreContract, EachTypeRoundTrips) {
  // Includes a zero byte and 0xff, which a store treating bytes as C strings or as UTF-8 text
  // would damage.
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10};
  ASSERT_TRUE(store().setText("text", "caf\xc3\xa9"));
  ASSERT_TRUE(store().setInteger("integer", std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(store().setDouble("double", 0.1));
  ASSERT_TRUE(store().setBoolean("boolean", true));
  ASSERT_TRUE(store().setBytes("bytes", bytes));

  EXPECT_EQ(store().getText("text"), "caf\xc3\xa9");
  EXPECT_EQ(store().getInteger("integer"), std::numeric_limits<std::int64_t>::min());
  // Compared exactly on purpose: a backend that shortened the number on its way through text would
  // fail here.
  EXPECT_EQ(store().getDouble("double"), 0.1);
  EXPECT_EQ(store().getBoolean("boolean"), true);
  EXPECT_EQ(store().getBytes("bytes"), bytes);
  EXPECT_EQ(store().get("integer"), KeyValue(std::numeric_limits<std::int64_t>::min()));
}

// Types are matched, not converted: the text 42 does not read as a number, nor the integer 1 as
// true or 1.0. SQLite has no boolean storage class, so that backend must record the type itself to
// tell false from 0. Setting a key again replaces its type along with its value.
TEST_P(KeyValueStoreContract, AValueReadsAsAbsentUnderAnotherType) {
  ASSERT_TRUE(store().setText("k", "42"));
  EXPECT_EQ(store().getInteger("k"), std::nullopt);
  EXPECT_EQ(store().getDouble("k"), std::nullopt);
  EXPECT_EQ(store().getBytes("k"), std::nullopt);
  ASSERT_TRUE(store().setInteger("k", 1));
  EXPECT_EQ(store().getText("k"), std::nullopt);
  EXPECT_EQ(store().getBoolean("k"), std::nullopt);
  EXPECT_EQ(store().getDouble("k"), std::nullopt);
  EXPECT_EQ(store().getInteger("k"), 1);
  ASSERT_TRUE(store().setBoolean("k", false));
  EXPECT_EQ(store().getInteger("k"), std::nullopt);
  EXPECT_EQ(store().getBoolean("k"), false);
  EXPECT_TRUE(store().contains("k"));
}

TEST_P(KeyValueStoreContract, EdgeValues) {
  ASSERT_TRUE(store().setText("empty text", ""));
  ASSERT_TRUE(store().setBytes("empty bytes", {}));
  // SQLite turns a bound NaN into NULL, so this value needs its own handling there to come back as
  // a double.
  ASSERT_TRUE(store().setDouble("nan", std::nan("")));
  ASSERT_TRUE(store().setDouble("-inf", -std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(store().setDouble("-0", -0.0));
  // The lengths are explicit because a string built from the bare literal would stop at the zero
  // byte: 3 + 1 + 3 = 7 for the key and 3 + 1 + 5 = 9 for the value.
  ASSERT_TRUE(store().setText(std::string("nul\0key", 7), std::string("nul\0value", 9)));
  ASSERT_TRUE(store().setText("", "empty key"));

  EXPECT_EQ(store().getText("empty text"), "");
  EXPECT_EQ(store().getBytes("empty bytes"), std::vector<std::uint8_t>{});
  ASSERT_TRUE(store().getDouble("nan"));
  // NaN is unequal even to itself, so equality cannot be used here. Likewise -0.0 equals 0.0,
  // which is why the sign bit is checked below.
  EXPECT_TRUE(std::isnan(*store().getDouble("nan")));
  EXPECT_EQ(store().getDouble("-inf"), -std::numeric_limits<double>::infinity());
  ASSERT_TRUE(store().getDouble("-0"));
  EXPECT_TRUE(std::signbit(*store().getDouble("-0")));
  EXPECT_EQ(store().getText(std::string("nul\0key", 7)), std::string("nul\0value", 9));
  // A key cut at its zero byte would have been stored as nul.
  EXPECT_FALSE(store().contains("nul"));
  EXPECT_EQ(store().getText(""), "empty key");
}

TEST_P(KeyValueStoreContract, RemoveAndContains) {
  EXPECT_FALSE(store().contains("a"));
  EXPECT_TRUE(store().remove("a"));  // removing nothing succeeds
  ASSERT_TRUE(store().setInteger("a", 1));
  EXPECT_TRUE(store().contains("a"));
  ASSERT_TRUE(store().remove("a"));
  EXPECT_FALSE(store().contains("a"));
  EXPECT_EQ(store().get("a"), std::nullopt);
}

TEST_P(KeyValueStoreContract, KeysWithAPrefixInByteOrder) {
  // The keys chas and chau sit just outside the chat range on either side. The one ending in 0xff
  // catches a range whose upper bound is made by appending 0xff to the prefix, and a comparison
  // that treats bytes as signed.
  for (const char* key : {"chat.b", "chat.a", "chat", "chat/", "chas", "chau", "other", "chat.\xff"}) {
    ASSERT_TRUE(store().setBoolean(key, true));
  }
  EXPECT_EQ(store().keys("chat."), (std::vector<std::string>{"chat.a", "chat.b", "chat.\xff"}));
  // A full stop is 0x2e and a slash 0x2f, so chat/ sorts after every key that starts with chat and
  // a full stop, even the one ending in 0xff.
  EXPECT_EQ(store().keys("chat"), (std::vector<std::string>{"chat", "chat.a", "chat.b", "chat.\xff", "chat/"}));
  EXPECT_EQ(store().keys("zzz"), std::vector<std::string>{});
  EXPECT_EQ(store().keys().size(), 8u);
  // Pattern characters in a prefix are plain bytes.
  ASSERT_TRUE(store().setBoolean("50%_off", true));
  // As an SQL LIKE pattern, 5% would match 50%_off; taken as bytes it does not, since the key's
  // second character is 0.
  EXPECT_EQ(store().keys("5%"), std::vector<std::string>{});
  EXPECT_EQ(store().keys("50%_"), std::vector<std::string>{"50%_off"});
}

TEST_P(KeyValueStoreContract, KeysAreNeverSql) {
  // The quote would end a string literal if the key were pasted into a statement. Reading back
  // both this key and an unrelated one shows that the text was stored as data and the table is
  // still there.
  const std::string hostile = "x'; DROP TABLE entries; --";
  ASSERT_TRUE(store().setText(hostile, "still here"));
  ASSERT_TRUE(store().setText("other", "kept"));
  EXPECT_EQ(store().getText(hostile), "still here");
  EXPECT_EQ(store().getText("other"), "kept");
  EXPECT_EQ(store().keys("x'").size(), 1u);
}

TEST_P(KeyValueStoreContract, ConcurrentWritersAndReaders) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only keys with its own number, t0.0 to t3.24, so it can expect to read
    // back exactly what it wrote while the others run. The total is 4 * 25 = 100 keys.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string key = "t" + std::to_string(t) + "." + std::to_string(i);
        EXPECT_TRUE(store().setInteger(key, i));
        EXPECT_EQ(store().getInteger(key), i);
        (void)store().keys("t");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(store().keys("t").size(), 100u);
}

// SetUp compares these names: sqlite opens a database file, and any other value gets the memory
// store.
INSTANTIATE_TEST_SUITE_P(Backends, KeyValueStoreContract, ::testing::Values("memory", "sqlite"));

// ---- SQLite specifics --------------------------------------------------------

TEST(SqliteKeyValueStore, WritesSurviveReopeningWithTheirTypes) {
  TempFolder folder;
  const auto file = folder.path() / "defaults.sqlite3";
  {
    // The enclosing block destroys this store before the file is opened again, so the later reads
    // depend on what reached the file.
    auto store = SqliteKeyValueStore::open(file);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->setText("name", "Studio A"));
    ASSERT_TRUE((*store)->setInteger("count", 7));
    ASSERT_TRUE((*store)->setDouble("gain", -3.5));
    ASSERT_TRUE((*store)->setBoolean("muted", false));
    ASSERT_TRUE((*store)->setBytes("blob", std::vector<std::uint8_t>{1, 2, 3}));
    ASSERT_TRUE((*store)->setInteger("gone", 1));
    ASSERT_TRUE((*store)->remove("gone"));
  }
  auto reopened = SqliteKeyValueStore::open(file);
  ASSERT_TRUE(reopened);
  auto& store = **reopened;
  EXPECT_EQ(store.getText("name"), "Studio A");
  EXPECT_EQ(store.getInteger("count"), 7);
  // The stored type has to survive as well: after reopening, 7 is still an integer and does not
  // read as a double or as text.
  EXPECT_EQ(store.getDouble("count"), std::nullopt);
  EXPECT_EQ(store.getText("count"), std::nullopt);
  EXPECT_EQ(store.getDouble("gain"), -3.5);
  EXPECT_EQ(store.getBoolean("muted"), false);
  EXPECT_EQ(store.getInteger("muted"), std::nullopt);
  EXPECT_EQ(store.getBytes("blob"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(store.getText("blob"), std::nullopt);
  EXPECT_FALSE(store.contains("gone"));
}

TEST(SqliteKeyValueStore, AWriteIsVisibleToAnotherConnectionAtOnce) {
  // Each write commits before returning: a second connection opened on the
  // same file while the first stays open sees it, and the other way round.
  TempFolder folder;
  const auto file = folder.path() / "shared.sqlite3";
  auto first = SqliteKeyValueStore::open(file);
  auto second = SqliteKeyValueStore::open(file);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->setText("k", "one"));
  EXPECT_EQ((*second)->getText("k"), "one");
  ASSERT_TRUE((*second)->setText("k", "two"));
  // The first store wrote the earlier value itself, so answering from its own remembered copy
  // would give one instead of two.
  EXPECT_EQ((*first)->getText("k"), "two");
  ASSERT_TRUE((*second)->remove("k"));
  EXPECT_FALSE((*first)->contains("k"));
}

TEST(SqliteKeyValueStore, OpenFailuresAreValues) {
  TempFolder folder;
  // The parent folders do not exist, and open reports that instead of creating them.
  auto missingFolder = SqliteKeyValueStore::open(folder.path() / "no" / "such" / "folder" / "db.sqlite3");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().kind, KeyValueStoreError::Kind::cannotOpen);
  EXPECT_FALSE(missingFolder.error().description().empty());

  // A file that is not a database.
  const auto junk = folder.path() / "junk.sqlite3";
  {
    std::FILE* f = std::fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not an SQLite database, just sixty-four or more bytes of text", f);
    std::fclose(f);
  }
  // Opening a database in SQLite does not by itself read the file's header, so this error appears
  // here only if open also uses the database before returning.
  auto notDatabase = SqliteKeyValueStore::open(junk);
  ASSERT_FALSE(notDatabase);
  EXPECT_EQ(notDatabase.error().kind, KeyValueStoreError::Kind::cannotOpen);
}

TEST(SqliteKeyValueStore, StoreNamesCannotLeaveTheDataFolder) {
  // A name must be a single plain file name: empty names, the two dot entries and names with a
  // separator are refused.
  for (const char* name : {"", ".", "..", "../escape", "a/b"}) {
    auto store = SqliteKeyValueStore::openInDataFolder(name);
    ASSERT_FALSE(store) << name;
    EXPECT_EQ(store.error().kind, KeyValueStoreError::Kind::cannotOpen);
  }
  // The explicit length keeps the zero byte in the view. Passed on as a C path, such a name would
  // be shortened to a.
  EXPECT_FALSE(SqliteKeyValueStore::openInDataFolder(std::string_view("a\0b", 3)));
}

TEST(MemoryKeyValueStore, InjectedWriteFailuresChangeNothing) {
  MemoryKeyValueStore store;
  ASSERT_TRUE(store.setInteger("k", 1));
  store.setFailingWrites(true);
  auto failed = store.setInteger("k", 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, KeyValueStoreError::Kind::writeFailed);
  // Removing counts as a write and fails too, while reads keep working and still show the value
  // from before the failures.
  EXPECT_FALSE(store.remove("k"));
  EXPECT_EQ(store.getInteger("k"), 1);
  store.setFailingWrites(false);
  EXPECT_TRUE(store.remove("k"));
}

// ---- The data folder ------------------------------------------------------------

TEST(DataFolder, FollowsTheXdgRules) {
  // An absolute data path wins. When it is unset, empty or relative, the folder is .local/share
  // under the home path, which must itself be absolute; with neither usable there is no answer.
  EXPECT_EQ(xdgDataHome("/data", "/home/u"), fs::path("/data"));
  EXPECT_EQ(xdgDataHome(std::nullopt, "/home/u"), fs::path("/home/u/.local/share"));
  EXPECT_EQ(xdgDataHome("", "/home/u"), fs::path("/home/u/.local/share"));
  EXPECT_EQ(xdgDataHome("relative/data", "/home/u"), fs::path("/home/u/.local/share"));
  EXPECT_EQ(xdgDataHome(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(xdgDataHome(std::nullopt, "relative"), std::nullopt);
}

TEST(DataFolder, CreatesPrivateFoldersOnTheWay) {
  TempFolder folder;
  const auto base = folder.path() / "home" / ".local" / "share";
  auto created = createAppDataFolder(base);
  ASSERT_TRUE(created) << created.error().description();
  EXPECT_EQ(*created, base / "qel-player");
  // Not just the last folder but also the parents created on the way must be private. With a
  // common umask of 022, default creation would leave them at 0755.
  for (const auto& level : {folder.path() / "home", base, *created}) {
    struct stat info {};
    ASSERT_EQ(stat(level.c_str(), &info), 0) << level;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  // Again: already there is fine.
  EXPECT_TRUE(createAppDataFolder(base));

  // A file in the way is an error value.
  const auto blocked = folder.path() / "blocked";
  // An empty regular file now stands where the base folder should be, so no folder can be created
  // beneath it.
  std::FILE* f = std::fopen(blocked.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto failed = createAppDataFolder(blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, DataFolderError::Kind::cannotCreate);
}

}  // namespace
}  // namespace qel::platform
