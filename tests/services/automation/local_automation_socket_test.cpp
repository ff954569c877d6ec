/*
 * Runs a LocalAutomationSocket in a temporary folder and checks its framing, time limits, client
 * count, file modes, discovery file and refusal of other users. The fixture builds the server from
 * its directory, instanceID and limits, so a test changes those members before it calls start(). A
 * client sends one line ended by a newline; the handler gets it with a ReplyBox, and fulfilling
 * the box sends the reply and closes the connection. An empty read therefore means the server
 * closed without answering. Two tests fork, one to end a process without destructors and one to
 * connect as another user.
 */
#include "services/automation/local_automation_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/uuid.hpp"
#include "services/automation/automation_test_client.hpp"
#include "support/temporary_folder.hpp"

namespace qel::services {
namespace {

using namespace std::chrono_literals;
using core::QELJSONValue;
using testing::connectAutomation;
using testing::exchange;
using testing::readToEnd;
using testing::sendAll;

// Permission bits of the path itself, as lstat does not follow a symlink. A missing path gives a
// value outside the 07777 mask, so it cannot equal a real mode.
unsigned modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 01000000;
  return info.st_mode & 07777;
}

// Because of lstat, a symlink counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// GoogleTest builds a new fixture for each test, so a changed limit, directory or id does not
// reach the next one.
class LocalAutomationSocketTest : public ::testing::Test {
 protected:
  // Declared first because directory is derived from it; members are destroyed in reverse order,
  // so the folder also goes last.
  platform::gpu::testing::TemporaryFolder scratch;
  std::string directory = (scratch.path() / "automation").string();
  std::string instanceID = platform::Uuid::generate().lowercaseString();
  // Short limits keep the tests quick. A test that measures one of them raises it before start().
  LocalAutomationLimits limits{.readLimit = 300ms, .handlerLimit = 300ms, .sendLimit = 300ms};

  QELJSONValue::Object registration() const {
    return {{"instanceID", QELJSONValue::string(instanceID)}, {"app", QELJSONValue::string("player")}};
  }

  // Replies with the request's length, at once, on the worker.
  static void lengthReply(std::string request, std::shared_ptr<ReplyBox> box) {
    // The newline is not part of the request: "{}" and a newline give "length 2". The server adds
    // the reply's own newline.
    box->fulfil("length " + std::to_string(request.size()));
  }

  // Records a failure and returns null when creation fails, so callers assert on the pointer
  // before using it. ASSERT macros cannot be used here, as they need a function returning void.
  std::unique_ptr<LocalAutomationSocket> start(LocalAutomationSocket::Handler handler = lengthReply) {
    auto socket = LocalAutomationSocket::create(directory, registration(), std::move(handler), limits);
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().message);
    return socket ? std::move(*socket) : nullptr;
  }
};

TEST_F(LocalAutomationSocketTest, FramingOfOneRequestLinePerConnection) {
  auto socket = start();
  ASSERT_TRUE(socket);
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  // The limit of 65536 bytes leaves out the newline. Anything after the newline refuses the whole
  // connection, even though a complete request came before it.
  const std::vector<Case> cases{
      {"one line", "{}\n", "length 2\n"},
      {"65536 bytes and its newline", std::string(65536, 'x') + "\n", "length 65536\n"},
      {"65537 bytes", std::string(65537, 'x') + "\n", ""},
      {"two lines in one write", "{}\n{}\n", ""},
      {"a byte after the newline", "{}\nx", ""},
      {"closed before the newline", "{}", ""},
  };
  for (const auto& c : cases) {
    const int fd = connectAutomation(socket->path());
    ASSERT_GE(fd, 0) << c.name;
    // The result is ignored because the server may close before it has taken all the bytes.
    // Shutting down the write side next lets the server see the end of input while the reply can
    // still be read.
    sendAll(fd, c.sent);
    ::shutdown(fd, SHUT_WR);
    // A client timeout would give nullopt, so an empty string shows that the server ended the
    // connection.
    EXPECT_EQ(readToEnd(fd), c.expected) << c.name;
    ::close(fd);
  }
}

TEST_F(LocalAutomationSocketTest, SilentClientIsDroppedAfterTheReadLimit) {
  limits.readLimit = 2s;  // the real limit, once
  auto socket = start();
  ASSERT_TRUE(socket);
  const int fd = connectAutomation(socket->path());
  const auto began = std::chrono::steady_clock::now();
  // The client itself waits up to 8 seconds, well past the server's limit, so this end of stream
  // is the server's doing.
  EXPECT_EQ(readToEnd(fd), "");
  // The server may start its clock before began is taken, as the connection is made first; the 100
  // ms of slack allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1900ms);
  ::close(fd);
}

TEST_F(LocalAutomationSocketTest, NinthClientIsRefusedWhileEightAreServedAndSlowHandlersAreDropped) {
  // With the fixture's 300 ms the first of the eight requests could be dropped before the ninth
  // client arrives.
  limits.handlerLimit = 5s;  // the real limit, once
  std::mutex lock;
  std::condition_variable changed;
  // Declared before the socket, as are the mutex and the condition variable, so that they outlive
  // the handler that refers to them.
  std::map<std::string, std::shared_ptr<ReplyBox>> held;  // by request
  // Returning without a reply does not end a request: the box is parked in held, and the test
  // fulfils it later.
  auto socket = start([&](std::string request, std::shared_ptr<ReplyBox> box) {
    if (request == "quick") {
      box->fulfil("quick");
      return;
    }
    const std::lock_guard guard(lock);
    held.emplace(std::move(request), std::move(box));
    changed.notify_all();
  });
  ASSERT_TRUE(socket);
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(connectAutomation(socket->path()));
    sendAll(clients.back(), std::to_string(i) + "\n");
  }
  {
    std::unique_lock guard(lock);
    // Waits until all eight requests are with the handler, since a ninth client arriving earlier
    // might find a free place. ASSERT is needed because held.at() below would throw for a missing
    // request.
    ASSERT_TRUE(changed.wait_for(guard, 4s, [&] { return held.size() == 8; }));
  }
  const auto began = std::chrono::steady_clock::now();
  const int ninth = connectAutomation(socket->path());
  // Connecting still succeeds; the refusal shows only as an end of stream without a reply.
  ASSERT_GE(ninth, 0);
  EXPECT_EQ(readToEnd(ninth), "") << "closed at once";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ::close(ninth);

  // One answers in time; the other seven pass the handler limit and are
  // closed without a reply, and their late replies are refused.
  held.at("0")->fulfil("in time");
  EXPECT_EQ(readToEnd(clients[0]), "in time\n");
  for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_EQ(readToEnd(clients[i]), "") << i;
  // Client 1 has already read its end of stream, so its request is gone and fulfil reports that by
  // returning false. The map is read without the lock because all eight inserts are done and
  // "quick" does not touch it.
  EXPECT_FALSE(held.at("1")->fulfil("too late"));
  for (const int fd : clients) ::close(fd);
  // Every unit came back.
  EXPECT_EQ(testing::exchange(socket->path(), "quick\n"), std::string("quick\n")) << "served again";
}

TEST_F(LocalAutomationSocketTest, PrivateModesAndDiscoveryAfterStartRefreshAndRelease) {
  ::umask(0);  // the modes must not depend on the caller's umask
  // A umask of 0 strips no bits, so the modes checked below must come from the socket's own code.
  auto socket = start();
  ::umask(022);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->path(), directory + "/" + instanceID + ".sock");
  EXPECT_EQ(socket->discoveryPath(), directory + "/" + instanceID + ".json");
  // Looks the modes up anew at each call, as the files are replaced and touched in between.
  const auto checkModes = [&](const char* when) {
    EXPECT_EQ(modeOf(directory), 0700u) << when;
    EXPECT_EQ(modeOf(socket->path()), 0600u) << when;
    EXPECT_EQ(modeOf(socket->discoveryPath()), 0600u) << when;
  };
  checkModes("after start");
  const std::string written = readFile(socket->discoveryPath());
  EXPECT_EQ(written.find('\n'), std::string::npos);
  const auto discovery = platform::parseJson(written);
  ASSERT_TRUE(discovery);
  // The server adds socketPath to the registration members it was given.
  EXPECT_EQ((*discovery)["socketPath"], socket->path());
  EXPECT_EQ((*discovery)["instanceID"], instanceID);
  EXPECT_EQ((*discovery)["app"], "player");

  // A deleted discovery file comes back whole and private.
  std::filesystem::remove(socket->discoveryPath());
  socket->refreshDiscovery();
  checkModes("after refresh");
  EXPECT_EQ(readFile(socket->discoveryPath()), written);
  // A present one is touched.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, socket->discoveryPath().c_str(), old, 0);
  // The file's time was set back to 1000 seconds after the epoch, so any touch at the present time
  // shows as a larger value.
  socket->refreshDiscovery();
  struct stat info {};
  ::stat(socket->discoveryPath().c_str(), &info);
  EXPECT_GT(info.st_mtim.tv_sec, 1000);
  // One that is not private is left alone.
  ::chmod(socket->discoveryPath().c_str(), 0644);
  socket->refreshDiscovery();
  // The refresh does not tighten the mode of a file that others may read.
  EXPECT_EQ(modeOf(socket->discoveryPath()), 0644u);

  // The paths are copied because the object that supplies them is destroyed by the reset.
  const auto path = socket->path();
  const auto discoveryPath = socket->discoveryPath();
  // Destruction is the release: it removes both files, including the discovery file whose mode was
  // changed above.
  socket.reset();
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(discoveryPath));
  EXPECT_EQ(connectAutomation(path), -1);
}

// Whatever already stands at the directory's path must be a real folder, owned by this user, with
// mode 0700. Anything else is refused and left as it was.
TEST_F(LocalAutomationSocketTest, RefusesFoldersThatAreNotPrivateAndNeverRepairsThem) {
  const std::string notPrivate = "Automation directory must be private and owned by this user";
  // The target is private itself, so in the symlink case only the link can be the reason for the
  // refusal.
  const auto privateTarget = (scratch.path() / "target").string();
  std::filesystem::create_directory(privateTarget);
  ::chmod(privateTarget.c_str(), 0700);
  // plant puts something at the given path, and modeAfter is the mode it must still have after the
  // refusal. For the symlink that is the link's own mode, 0777 on Linux.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    unsigned modeAfter;
  };
  std::vector<Case> cases{
      {"mode 0755", [](const std::string& path) { std::filesystem::create_directory(path), ::chmod(path.c_str(), 0755); },
       0755},
      {"symlink to a private folder",
       [&](const std::string& path) { std::filesystem::create_directory_symlink(privateTarget, path); }, 0777},
      {"regular file", [](const std::string& path) { std::ofstream(path) << "x"; ::chmod(path.c_str(), 0600); },
       0600},
  };
  // Only root can give a folder to another user, so this case is left out for ordinary accounts.
  if (::geteuid() == 0) {
    cases.push_back({"another owner",
                     [](const std::string& path) {
                       std::filesystem::create_directory(path);
                       ::chmod(path.c_str(), 0700);
                       // The mode is right and only the owner is wrong. A failed ASSERT here
                       // leaves the lambda, not the test.
                       ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                     },
                     0700});
  }
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own path, so nothing planted earlier is in the way.
    directory = (scratch.path() / ("planted" + std::to_string(index++))).string();
    c.plant(directory);
    auto socket = LocalAutomationSocket::create(directory, registration(), lengthReply, limits);
    ASSERT_FALSE(socket.has_value()) << c.name;
    EXPECT_EQ(socket.error().message, notPrivate) << c.name;
    EXPECT_EQ(modeOf(directory), c.modeAfter) << c.name;
  }
  // The parent folder is missing too, and create does not make parents.
  directory = (scratch.path() / "missing" / "automation").string();
  auto missing = LocalAutomationSocket::create(directory, registration(), lengthReply, limits);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Cannot create automation directory");

  // The folder's 80 letters, a slash, a 36 character id and ".sock" make 122 bytes even before the
  // scratch path, more than the 108 that sun_path holds on Linux.
  directory = (scratch.path() / std::string(80, 'd')).string();
  auto tooLong = LocalAutomationSocket::create(directory, registration(), lengthReply, limits);
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().message, "Automation socket path too long");
}

TEST_F(LocalAutomationSocketTest, InstanceIDsThatAreNotUUIDsAreReplaced) {
  // Used as a file name, this value would lead out of the directory.
  instanceID = "../escape";
  auto socket = start();
  ASSERT_TRUE(socket);
  // The getter returns the id in use, not the one that was passed in.
  EXPECT_TRUE(platform::Uuid::parse(socket->instanceID()));
  EXPECT_EQ(std::filesystem::path(socket->path()).parent_path(), directory);
}

TEST_F(LocalAutomationSocketTest, ASecondInstanceNeverRemovesTheSocketOfTheFirst) {
  auto first = start();
  ASSERT_TRUE(first);
  // Same directory and same instanceID, so the second socket wants the very path the first is
  // bound to.
  auto second = LocalAutomationSocket::create(directory, registration(), lengthReply, limits);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Cannot bind automation socket");
  // The first still answers, so the failed create did not unlink its file. The qualified name
  // keeps out std::exchange, which the string argument could otherwise bring in.
  EXPECT_EQ(testing::exchange(first->path(), "{}\n"), std::string("length 2\n"));
}

TEST_F(LocalAutomationSocketTest, AProcessThatEndsWithoutReleaseLeavesFilesThatRefuseConnections) {
  // A folder that already exists is accepted when it is private and owned by this user.
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, which runs no destructors, so the socket is not released.
    // The exit status tells the parent whether creation worked.
    auto socket = LocalAutomationSocket::create(directory, registration(), lengthReply, limits);
    ::_exit(socket ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Built by hand because the socket object lived only in the child; instanceID was set before the
  // fork, so both processes share it.
  const auto path = directory + "/" + instanceID + ".sock";
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(directory + "/" + instanceID + ".json"));
  EXPECT_EQ(connectAutomation(path), -1);
  // A missing file would give ENOENT; this error means the file is there but nobody listens.
  // connectAutomation restores errno after closing its descriptor, so the value is that of
  // connect.
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(LocalAutomationSocketTest, PeersOfAnotherUserAreClosedBeforeAnyRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Atomic because the handler runs on a worker thread while the test reads the count.
  std::atomic<int> handled = 0;
  auto socket = start([&](std::string request, std::shared_ptr<ReplyBox> box) {
    ++handled;
    lengthReply(std::move(request), std::move(box));
  });
  ASSERT_TRUE(socket);
  // The child reports: connect's errno (0 when it connected), then what it
  // read (1: the connection was closed with nothing, 2: a reply came).
  const auto runAsNobody = [&] {
    // The pipe brings the child's two numbers back, as memory is not shared after a fork.
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      int result[2] = {0, 0};
      // The group goes first: once the user id is given up, the process may no longer change its
      // group. Exit 3 writes nothing to the pipe.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      const int fd = connectAutomation(socket->path());
      if (fd < 0) {
        result[0] = errno;
      } else {
        sendAll(fd, "{}\n");
        const auto reply = readToEnd(fd);
        // A read that timed out also gives 2, so 1 stands only for a connection closed without a
        // byte.
        result[1] = reply && reply->empty() ? 1 : 2;
      }
      (void)!::write(report[1], result, sizeof result);
      ::_exit(0);
    }
    ::close(report[1]);
    // These values stay when the child ends without reporting, and they match neither expected
    // pair.
    int result[2] = {-1, -1};
    (void)!::read(report[0], result, sizeof result);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return std::pair(result[0], result[1]);
  };
  // The modes of the folders stop connect itself, so nothing was read and the second number stays
  // 0.
  EXPECT_EQ(runAsNobody(), std::pair(EACCES, 0));
  // Even with the folder and socket opened up, the peer check holds.
  ::chmod(scratch.path().c_str(), 0711);
  ::chmod(directory.c_str(), 0711);
  ::chmod(socket->path().c_str(), 0666);
  // Now connect succeeds, yet the connection ends without a reply although a complete request was
  // sent.
  EXPECT_EQ(runAsNobody(), std::pair(0, 1));
  // The handler ran for neither attempt, so the other user's request was not passed on.
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace qel::services
