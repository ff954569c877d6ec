// The road scripts/play runs, with the room in a process of its own: the
// room service (qel_room), the service granting its tokens there, the
// relay, the publisher in the room as the streamer, and qel_play. The
// player's clean-start keyframe request crosses the room to the publisher,
// which answers it with a keyframe; a second player sees the first; the
// player's codec announcement reaches the publisher's negotiation.
#include <gtest/gtest.h>

#if defined(QEL_PLAY_PROGRAM) && defined(QEL_PUBLISH_PROGRAM) && defined(QEL_RELAY_PROGRAM) && \
    defined(QEL_SERVICE_PROGRAM) && defined(QEL_ROOM_PROGRAM) && defined(QEL_STREAMER_CONNECT_SCRIPT)

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

// The text after `prefix` up to the end of its line; empty when absent.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  const auto from = at + prefix.size();
  return text.substr(from, text.find('\n', from) - from);
}

class PlayRoomRoad {
 public:
  PlayRoomRoad() {
    if (const char* earlier = std::getenv("XDG_DATA_HOME")) earlierDataHome_ = earlier;
    setenv("XDG_DATA_HOME", folder_.path().c_str(), 1);
    const auto cert = folder_.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    const std::string certificate = (cert / "relay-cert.pem").string();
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
        << R"({"rooms":[{"key":"dev","name":"Play room","live":true,"stream_codes":["1234"],"relay_room":"dev",)"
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
    relay_ = start("relay",
                   {QEL_RELAY_PROGRAM, "--cert", certificate, "--key", key, "--port", std::to_string(relayPort),
                    "--token-file", tokens.string(), "--publisher-token", "dev=dev-publisher", "--log-level", "warn"});

    // The publisher comes in as scripts/play brings it: a streamer connect.
    auto connect =
        start("streamer-connect", {QEL_STREAMER_CONNECT_SCRIPT, serviceURL_, certificate, "dev-streamer", "dev"});
    if (connect->wait(60s) != 0) return;
    const std::string answer = connect->out();
    const auto space = answer.find(' ');
    if (space == std::string::npos) return;
    const std::string roomURL = answer.substr(0, space);
    const std::string roomToken = answer.substr(space + 1, answer.find('\n') - space - 1);
    std::vector<std::string> publish{
        QEL_PUBLISH_PROGRAM, "--relay", relayURL,       "--room",    "dev",     "--token", "dev-publisher",
        "--room-url",        roomURL,   "--room-token", roomToken,   "--codec", "h264",    "--size",
        "320x180",           "--rate",  "30",           "--threads", "1",       "--quiet"};
    // The libraries' lines at info: the session's negotiation tells there
    // what a viewer decodes.
    publish.insert(publish.end(), {"--log-level", "info"});
    publisher_ = start("publish", publish);
    qel::test::eventually([&] { return publisher_->out().contains("room: joined "); }, 60s);
  }

  ~PlayRoomRoad() {
    for (auto* child : {publisher_.get(), relay_.get(), service_.get(), room_.get()}) {
      if (!child) continue;
      child->signal(SIGTERM);
      child->wait(20s);
    }
    if (earlierDataHome_) {
      setenv("XDG_DATA_HOME", earlierDataHome_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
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

  std::unique_ptr<qel::test::ChildProcess> play(const std::string& name) {
    return start(
        name, {QEL_PLAY_PROGRAM, "--service", serviceURL_, "--room-key", "dev", "--stream-code", "1234", "--no-audio"});
  }

 private:
  std::unique_ptr<qel::test::ChildProcess> start(const std::string& name, const std::vector<std::string>& arguments) {
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_.path() / name);
  }

  platform::gpu::testing::TemporaryFolder folder_;
  qel::test::TrustAnchorsRestorer anchors_;
  std::optional<std::string> earlierDataHome_;
  std::string serviceURL_;
  std::unique_ptr<qel::test::ChildProcess> room_;
  std::unique_ptr<qel::test::ChildProcess> service_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
};

TEST(PlayRoomEndToEnd, ThePlayersRequestsAndCodecAnnouncementReachThePublisherAndASecondPlayerSeesTheFirst) {
  PlayRoomRoad road;
  ASSERT_TRUE(road.ready()) << road.why();
  const std::string streamer = lineAfter(road.publisher().out(), "room: joined ");
  EXPECT_TRUE(streamer.contains(" as streamer-")) << streamer;

  const auto first = road.play("play-first");
  ASSERT_TRUE(qel::test::eventually([&] { return first->out().contains("playing: yes"); }, 180s))
      << first->out() << first->err();
  const std::string firstIdentity = lineAfter(first->out(), "room: joined as ");
  ASSERT_TRUE(firstIdentity.starts_with("player-")) << first->out();
  EXPECT_TRUE(qel::test::eventually([&] { return first->out().contains("participants: streamer-"); }, 60s))
      << first->out();

  // The request, then a keyframe after it, in the publisher's log.
  const std::string request = "room: keyframe request from " + firstIdentity;
  ASSERT_TRUE(qel::test::eventually([&] { return road.publisher().out().contains(request); }, 60s))
      << road.publisher().out() << road.publisher().err();
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const std::string log = road.publisher().out();
        return log.find("keyframe sent at frame", log.find(request)) != std::string::npos;
      },
      60s))
      << road.publisher().out();
  // Its codec announcement reaches the publisher's negotiation, which tells
  // (at info) what the viewer decodes and keeps the format it plays.
  ASSERT_TRUE(qel::test::eventually([&] { return road.publisher().err().contains("Viewer caps: "); }, 60s))
      << road.publisher().err();
  const std::string caps = lineAfter(road.publisher().err(), "Viewer caps: ");
  EXPECT_TRUE(caps.contains(" -> keep h264 4:2:0 8-bit, cap=")) << caps;
  // Its description requests are answered: the stream's description reaches
  // it, which its statistics line names.
  EXPECT_TRUE(
      qel::test::eventually([&] { return first->out().contains("video=320x180@30fps H.264/AVC audio=Opus/2ch"); }, 60s))
      << first->out();

  const auto second = road.play("play-second");
  ASSERT_TRUE(qel::test::eventually(
      [&] {
        const std::string out = second->out();
        for (auto at = out.find("participants: "); at != std::string::npos; at = out.find("participants: ", at + 1)) {
          if (out.substr(at, out.find('\n', at) - at).contains(firstIdentity)) return true;
        }
        return false;
      },
      180s))
      << second->out() << second->err();

  for (const auto& play : {first.get(), second.get()}) {
    play->signal(SIGTERM);
    const auto status = play->wait(180s);
    ASSERT_TRUE(status) << play->out() << play->err();
    EXPECT_EQ(*status, 0) << play->out() << play->err();
  }
}

}  // namespace
}  // namespace qel::app

#endif
