// The programs of a join end to end, one set per suite: the local service
// (with rooms for every answer the join tests: open, password, viewer
// role, no relay, a relay refusing the token, a colour room, a room
// waiting for its streamer), the relay and the development publisher (H.264
// 640x360 at 60 frames/s), all on 127.0.0.1, in a temporary folder that is
// also the programs' data folder.
//
// Needs QEL_SERVICE_PROGRAM, QEL_RELAY_PROGRAM and QEL_PUBLISH_PROGRAM.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temporary_folder.hpp"

namespace qel::app {

// The suite's programs: service, relay and publisher. A session whose
// streamer is a test's own (`withPublisher` false) starts no publisher.
class JoinE2ESession {
 public:
  explicit JoinE2ESession(bool withPublisher = true) : withPublisher_(withPublisher) {
    setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    const auto cert = folder.path() / "cert";
    if (!qel::test::trustDevRelayCertificate(QEL_RELAY_PROGRAM, cert).empty()) return;
    relayPort = qel::test::freeLoopbackUdpPort();
    relayURL = "https://127.0.0.1:" + std::to_string(relayPort - 1);
    writeRooms();
    service = startService("service");
    baseURL = serviceURL(*service);
    if (baseURL.empty()) return;
    startRelay();
    if (withPublisher_) startPublisher();
  }

  ~JoinE2ESession() {
    for (auto* child : {publisher.get(), relay.get(), service.get()})
      if (child) {
        child->signal(SIGTERM);
        child->wait(std::chrono::seconds(10));
      }
  }

  void startRelay() {
    const auto cert = folder.path() / "cert";
    relay = std::make_unique<qel::test::ChildProcess>(
        std::vector<std::string>{QEL_RELAY_PROGRAM, "--cert", (cert / "relay-cert.pem").string(), "--key",
                                 (cert / "relay-key.pem").string(), "--port", std::to_string(relayPort), "--token-file",
                                 (folder.path() / "relay-tokens").string(), "--publisher-token", "dev=dev-publisher",
                                 "--log-level", "info"},
        folder.path() / ("relay-" + std::to_string(++relayRuns)));
  }

  // A service program on the suite's rooms, with the extra options given.
  // The suite's service writes the token file the relay reads; any other
  // writes its own beside it, which no relay reads.
  std::unique_ptr<qel::test::ChildProcess> startService(const std::string& name,
                                                        const std::vector<std::string>& extra = {}) {
    const auto cert = folder.path() / "cert";
    const auto tokens = folder.path() / (name == "service" ? "relay-tokens" : name + "-relay-tokens");
    std::vector<std::string> arguments{QEL_SERVICE_PROGRAM,
                                       "--cert",
                                       (cert / "relay-cert.pem").string(),
                                       "--key",
                                       (cert / "relay-key.pem").string(),
                                       "--rooms",
                                       (folder.path() / "rooms.json").string(),
                                       "--port",
                                       "0",
                                       "--token-file",
                                       tokens.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<qel::test::ChildProcess>(arguments, folder.path() / name);
  }

  // The base URL a service program prints once it listens; empty if it
  // never does.
  static std::string serviceURL(qel::test::ChildProcess& program) {
    if (!qel::test::eventually([&] { return program.out().contains("listening on "); }, std::chrono::seconds(60))) return {};
    const auto out = program.out();
    const auto from = out.find("listening on ") + 13;
    return out.substr(from, out.find(',', from) - from);
  }

  // A publisher still running is stopped and reaped before the new one
  // starts: left running, its transport would reconnect to a restarted relay
  // by itself, and the two would keep taking the room from each other.
  void startPublisher() {
    if (publisher) {
      publisher->signal(SIGTERM);
      publisher->wait(std::chrono::seconds(10));
    }
    std::vector<std::string> arguments{QEL_PUBLISH_PROGRAM, "--relay", relayURL, "--room", "dev", "--token",
                                       "dev-publisher"};
    arguments.insert(arguments.end(), publisherOptions.begin(), publisherOptions.end());
    publisher = std::make_unique<qel::test::ChildProcess>(
        arguments, folder.path() / ("publish-" + std::to_string(++publisherRuns)));
  }

  // The relay stopped and started again on its port, with the same
  // certificate and token file, and a new publisher (a new stream: its frame
  // numbers and times start again from zero).
  void restartRelayAndPublisher() {
    relay->signal(SIGTERM);
    relay->wait(std::chrono::seconds(10));
    startRelay();
    startPublisher();
  }

  bool ready() const {
    return !baseURL.empty() && relay && relay->started() && (!withPublisher_ || (publisher && publisher->started()));
  }

  // How many requests a service program has logged for an endpoint.
  static std::size_t serviceRequests(const qel::test::ChildProcess& program, const std::string& endpoint) {
    const auto log = program.err();
    const auto line = " " + endpoint + ": ";
    std::size_t count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  std::size_t serviceRequests(const std::string& endpoint) const { return serviceRequests(*service, endpoint); }

  // What the publisher sends, for the next startPublisher().
  std::vector<std::string> publisherOptions{"--codec", "h264",    "--size",    "640x360", "--rate", "60",
                                            "--keyframe-interval", "60", "--threads", "1",       "--quiet"};
  platform::gpu::testing::TemporaryFolder folder;
  std::uint16_t relayPort = 0;
  int relayRuns = 0;
  int publisherRuns = 0;
  std::string relayURL;
  std::string baseURL;
  std::unique_ptr<qel::test::ChildProcess> service;
  std::unique_ptr<qel::test::ChildProcess> relay;
  std::unique_ptr<qel::test::ChildProcess> publisher;

 private:
  bool withPublisher_ = true;

  void writeRooms() {
    const std::string loopback = "loopback://room-service/";
    const auto room = [&](const std::string& key, const std::string& extra, const std::string& server = "dev",
                          bool live = true) {
      return R"({"key":")" + key + R"(","name":"Room )" + key + R"(","live":)" + (live ? "true" : "false") +
             R"(,"stream_codes":["1234"],"relay_room":"dev","server_url":")" + loopback + server + "\"" + extra + "}";
    };
    const std::string relay = R"(,"relay_url":")" + relayURL + "\"";
    std::ofstream(folder.path() / "rooms.json")
        << R"({"rooms":[)" << room("dev", relay) << "," << room("locked", relay + R"(,"password":"secret")") << ","
        << room("viewers", relay + R"(,"viewer_roles":["viewer"])") << "," << room("norelay", "") << ","
        << room("badtoken", relay, "elsewhere") << "," << room("colour", relay + R"(,"type":"colour")") << ","
        << room("waiting", relay, "dev", false)
        << R"(],"streamer_keys":[{"key":"join-streamer","rooms":["waiting"]}]})";
  }
};

}  // namespace qel::app
