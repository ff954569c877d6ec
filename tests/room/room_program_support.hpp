// qel_room as a child process, network room clients in this process, and
// this test program run again as a second client process (RoomPeer).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/quic/quic_identity.hpp"
#include "platform/room/network/network_room_link.hpp"
#include "platform/room/room.hpp"
#include "room/room_admin_client.hpp"
#include "support/child_process.hpp"
#include "support/room_event_recorder.hpp"
#include "support/temporary_folder.hpp"

namespace qel::room_server::testing {

using namespace std::chrono_literals;
using platform::room::ConnectOptions;
using platform::room::DataPublishOptions;
using platform::room::Room;
using platform::room::RoomResult;
using test_support::RoomEventRecorder;

inline constexpr const char* kRoom = "review";
inline constexpr const char* kSecret = "a-secret-long-enough-for-tests";

// The identities of the rooms file: a token "token-<identity>" each.
inline const std::vector<std::string> kIdentities = {"a", "b", "peer"};

// Builds one grant per identity, with the comma put before every entry but the first so that the
// list has no trailing one. Identity a gives {"token": "token-a", "room": "review", "identity":
// "a"}. Identities are pasted in unescaped, so they must not contain quotes or backslashes.
inline std::string roomsFile() {
  std::string grants;
  for (const auto& identity : kIdentities) {
    if (!grants.empty()) grants += ",";
    grants += R"({"token": "token-)" + identity + R"(", "room": "review", "identity": ")" + identity + R"("})";
  }
  return R"({"rooms": [{"name": "review"}], "grants": [)" + grants + "]}";
}

// Blocks until a room operation completes.
template <class T, class Start>
RoomResult<T> wait(Start start) {
  // The callback shares ownership of the promise, because it may still run after the wait below
  // has given up and this function has returned.
  auto promise = std::make_shared<std::promise<RoomResult<T>>>();
  auto future = promise->get_future();
  start([promise](RoomResult<T> result) { promise->set_value(std::move(result)); });
  // A missing answer becomes an ordinary error result after 60 seconds, so a stuck operation fails
  // its test instead of hanging the program.
  if (future.wait_for(60s) != std::future_status::ready) {
    return std::unexpected(platform::room::RoomError(platform::room::RoomErrorCode::cancelled, "no answer in time"));
  }
  return future.get();
}

// A room together with the recorder of its events. The recorder hands out what is new, and the two
// vectors keep the history, so tests must go through sawLine and dataCount to bring them up to
// date.
struct Client {
  std::shared_ptr<Room> room;
  std::shared_ptr<RoomEventRecorder> events = std::make_shared<RoomEventRecorder>();

  // Lines seen so far are kept here, so that waits can look back.
  std::vector<std::string> lines;
  std::vector<std::string> data;

  // Searches everything seen since the client was made. A line that has come once therefore
  // satisfies every later call, and waiting for a second occurrence needs another test.
  bool sawLine(const std::string& line) {
    auto more = events->take();
    lines.insert(lines.end(), more.begin(), more.end());
    return std::ranges::find(lines, line) != lines.end();
  }
  // Moves newly arrived messages into data before counting. Reading data alone shows only what
  // earlier calls collected.
  std::size_t dataCount() {
    auto more = events->takeData();
    data.insert(data.end(), more.begin(), more.end());
    return data.size();
  }
  // Blocks until the publish is answered. The references captured here hold because wait calls the
  // lambda before it returns.
  RoomResult<void> publish(const std::string& text, DataPublishOptions options) {
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return wait<void>([&](auto done) { room->localParticipant()->publishData(bytes, options, std::move(done)); });
  }
};

// Adds the recorder before connecting, so that events raised while joining are kept too. A failed
// connect is recorded as a test failure, but the Client is still returned; a caller that cannot go
// on without a connection has to check its state.
inline Client connectClient(platform::room::RoomLink& link, const std::string& url, const std::string& token,
                            ConnectOptions options = {false, 10}) {
  Client client;
  client.room = Room::create(link);
  client.room->addDelegate(client.events);
  const auto connected = wait<void>([&](auto done) { client.room->connect(url, token, options, std::move(done)); });
  EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().what());
  return client;
}

// The server program with its certificate, rooms file and admin secret in
// a folder of its own; this process trusts the certificate.
class RoomProgram {
 public:
  RoomProgram() {
    platform::quic::QuicSelfSignedOptions identityOptions;
    identityOptions.commonName = "qel room test";
    identityOptions.dnsNames = {"localhost"};
    identityOptions.ipAddresses = {"127.0.0.1", "::1"};
    const auto identity = platform::quic::QuicIdentity::selfSigned(identityOptions);
    if (!identity) throw std::runtime_error("no identity");
    // The files are written before the environment variable names the certificate and before start
    // passes their paths to the program.
    std::ofstream(folder_.path() / "cert.pem") << identity->certificatePem;
    std::ofstream(folder_.path() / "key.pem") << identity->privateKeyPem;
    std::ofstream(folder_.path() / "rooms.json") << roomsFile();
    std::ofstream(folder_.path() / "secret") << kSecret << "\n";
    ::setenv(test::kTrustAnchorsVariable, (folder_.path() / "cert.pem").c_str(), 1);
    // Chosen once for the object's life, so a restarted server listens where the clients' URLs
    // already point.
    port_ = test::freeLoopbackUdpPort();
  }

  // Starts the program and waits until it answers an admin call.
  bool start() {
    // The new child is created before the assignment destroys the previous one. On a restart the
    // old server must therefore have exited already, or both would want the same port. The count
    // gives each run its own output name: server-1, then server-2.
    process_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{QEL_ROOM_PROGRAM, "--cert", (folder_.path() / "cert.pem").string(), "--key",
                                 (folder_.path() / "key.pem").string(), "--port", std::to_string(port_), "--rooms",
                                 (folder_.path() / "rooms.json").string(), "--admin-secret-file",
                                 (folder_.path() / "secret").string(), "--log-level", "info"},
        folder_.path() / ("server-" + std::to_string(++starts_)));
    return test::eventually(
        [&] {
          // Registering a grant for an extra identity, probe, serves as the readiness check: it
          // succeeds only once the server answers and accepts the secret. One attempt may take 2
          // seconds; the whole wait, 60.
          return registerRoomGrant({"127.0.0.1", port_}, kSecret, "token-probe", {kRoom, "probe", std::nullopt, {}, {}},
                                   2s)
              .has_value();
        },
        60s);
  }

  // Valid only after start has been called, since there is no process before that.
  test::ChildProcess& process() { return *process_; }
  std::uint16_t port() const { return port_; }
  // A port of 0 means the server's own; a test that puts a proxy in between passes the proxy's
  // port.
  std::string url(std::uint16_t viaPort = 0) const {
    return "qel-room://127.0.0.1:" + std::to_string(viaPort ? viaPort : port_) + "/" + kRoom;
  }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // The program's resident memory in KiB (0 if it cannot be read).
  std::size_t residentKiB() const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // Skips the six characters of the label; stoul then passes over the blanks and stops at the
      // unit, so "VmRSS:  5120 kB" gives 5120.
      if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
    }
    return 0;
  }

 private:
  // Members are destroyed in reverse order: the child process goes first, then the folder with its
  // files, and this one last.
  test::TrustAnchorsRestorer anchors_;
  platform::gpu::testing::TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  int starts_ = 0;
  std::unique_ptr<test::ChildProcess> process_;
};

}  // namespace qel::room_server::testing
