// The road scripts/play runs, with the room in a process of its own: the
// room service (qel_room), the service granting its tokens there (its room
// "dev" editorial and live, stream code 1234, and 4321 that makes its holder
// the room's owner), the relay, and the publisher in the room as the
// streamer (H.264 320x180 at 30 frames/s), all on 127.0.0.1 in a temporary
// folder that is also the programs' data folder. Players of the test's join it by the service's address; a test
// may give the relay further options (a fault it is to play), and the
// publisher (another source than its programme).
//
// Needs QEL_PUBLISH_PROGRAM, QEL_RELAY_PROGRAM, QEL_SERVICE_PROGRAM and
// QEL_ROOM_PROGRAM.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {

class PlayRoomRoad {
 public:
  // The stream code of the room's owner, who may hold, resume and clear in
  // session review.
  static constexpr const char* kOwnerCode = "4321";

  explicit PlayRoomRoad(const std::vector<std::string>& relayOptions = {},
                        const std::vector<std::string>& publisherOptions = {}) {
    using namespace std::chrono_literals;
    const auto cert = folder_.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    certificate_ = cert / "relay-cert.pem";
    const std::string certificate = certificate_.string();
    const std::string key = (cert / "relay-key.pem").string();
    const auto secret = folder_.path() / "room-admin-secret";
    std::ofstream(secret) << "a-secret-of-the-tests-road-only\n";

    const auto roomPort = std::to_string(qel::test::freeLoopbackUdpPort());
    room_ = start("room", {QEL_ROOM_PROGRAM, "--cert", certificate, "--key", key, "--port", roomPort,
                           "--admin-secret-file", secret.string(), "--log-level", "info"});
    if (!qel::test::eventually([&] { return room_->err().contains("listening on"); }, 60s)) return;

    const auto relayPort = qel::test::freeLoopbackUdpPort();
    const auto relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    std::ofstream(folder_.path() / "rooms.json")
        << R"({"rooms":[{"key":"dev","name":"Play room","live":true,"stream_codes":["1234",")" << kOwnerCode
        << R"("],"code_roles":[{"code":")" << kOwnerCode << R"(","role":"owner"}],"relay_room":"dev",)"
        << R"("relay_url":")" << relayURL << R"("}],"streamer_keys":[{"key":"dev-streamer","rooms":["dev"]}]})";
    const auto tokens = folder_.path() / "relay-tokens";
    service_ =
        start("service", {QEL_SERVICE_PROGRAM, "--cert", certificate, "--key", key, "--rooms",
                          (folder_.path() / "rooms.json").string(), "--port", "0", "--token-file", tokens.string(),
                          "--room-port", roomPort, "--room-admin-secret-file", secret.string()});
    if (!qel::test::eventually(
            [&] { return service_->out().contains("listening on ") && std::filesystem::exists(tokens); }, 60s))
      return;
    const auto out = service_->out();
    const auto from = out.find("listening on ") + 13;
    serviceURL_ = out.substr(from, out.find_first_of(",\n", from) - from);
    // The road's options, then the test's.
    std::vector<std::string> relay{QEL_RELAY_PROGRAM, "--cert", certificate, "--key", key};
    relay.insert(relay.end(), {"--port", std::to_string(relayPort), "--token-file", tokens.string(),
                               "--publisher-token", "dev=dev-publisher", "--log-level", "warn"});
    relay.insert(relay.end(), relayOptions.begin(), relayOptions.end());
    relay_ = start("relay", relay);

    // The publisher comes in as scripts/play brings it: through the
    // service's streamer connect, which hands it the room and the relay.
    std::vector<std::string> publish{QEL_PUBLISH_PROGRAM, "--service", serviceURL_, "--streamer-key", "dev-streamer",
                                     "--room-key",        "dev",       "--codec",   "h264",         "--size",
                                     "320x180",           "--rate",    "30",        "--threads",    "1",
                                     "--quiet"};
    // The libraries' lines at info: the session's negotiation tells there
    // what a viewer decodes.
    publish.insert(publish.end(), {"--log-level", "info"});
    publish.insert(publish.end(), publisherOptions.begin(), publisherOptions.end());
    publisher_ = start("publish", publish);
    qel::test::eventually([&] { return publisher_->out().contains("room: joined "); }, 60s);
  }

  ~PlayRoomRoad() {
    for (auto* child : {publisher_.get(), relay_.get(), service_.get(), room_.get()}) {
      if (!child) continue;
      child->signal(SIGTERM);
      child->wait(std::chrono::seconds(20));
    }
  }

  bool ready() const { return publisher_ && publisher_->out().contains("room: joined "); }
  std::string why() const {
    std::string text;
    for (const auto* child : {room_.get(), service_.get(), publisher_.get()}) {
      if (child) text += child->out() + child->err();
    }
    return text.empty() ? "no relay certificate" : text;
  }
  const qel::test::ChildProcess& publisher() const { return *publisher_; }

  const std::string& serviceURL() const { return serviceURL_; }
  // The certificate the service, the room and the relay present.
  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // A program of the test's on the road, its output in a folder of its own
  // named `name`.
  std::unique_ptr<qel::test::ChildProcess> start(const std::string& name, const std::vector<std::string>& arguments) {
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_.path() / name);
  }

 private:
  platform::gpu::testing::TemporaryFolder folder_;
  qel::test::TrustAnchorsRestorer anchors_;
  // The programs' data folder is the road's own.
  qel::test::ScopedEnvironmentVariable dataHome_{"XDG_DATA_HOME", folder_.path().string()};
  std::string serviceURL_;
  std::filesystem::path certificate_;
  std::unique_ptr<qel::test::ChildProcess> room_;
  std::unique_ptr<qel::test::ChildProcess> service_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
};

}  // namespace qel::app
