// The road scripts/play --colour runs, in a network namespace of its own
// with nothing but loopback: the room service (qel_room, UDP 4446), the
// service (HTTPS 8443, its colour room "dev-colour" live with the stream
// code 5678), the relay (UDP 4444, relay URL https://127.0.0.1:4443) and
// the publisher in the room as the streamer (H.264 320x180 at 30 frames/s),
// each under `ip netns exec`, and headless players joining it. Fixed ports
// are safe: the namespace is the road's alone.
//
// The namespace's loopback carries a second address, 127.0.0.2: candidate
// gathering leaves 127.0.0.1 out, so the publisher offers its direct
// listener there. No STUN server and no UPnP (QEL_P2P_STUN_SERVERS empty,
// QEL_P2P_UPNP=off); nothing could leave the namespace anyway.
//
// cutDirectPath() drops, with one nftables rule in the namespace, every UDP
// datagram that is not to or from the relay or the room service (the
// service's port is named too, though it speaks TCP): the publisher's
// direct listener and the player's side of it fall silent, the relay and
// the room go on. restoreDirectPath() takes the rule away.
//
// Needs root, `ip` and `nft`: ColourPlayRoad::unavailable() says why not.
//
// Thread note: one thread owns a road.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace qel::test_support {

class ColourPlayRoad {
 public:
  static constexpr const char* kRoomKey = "dev-colour";
  static constexpr const char* kStreamCode = "5678";
  static constexpr int kRoomPort = 4446;
  static constexpr int kRelayPort = 4444;
  static constexpr int kServicePort = 8443;

  struct Programs {
    std::string room, service, relay, publish, play;
  };

  // Why the road cannot be built here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "the colour road's network namespace needs root";
    if (ipProgram().empty()) return "the colour road's network namespace needs ip (iproute2)";
    if (!runs("command -v nft")) return "the colour road's direct-path cut needs nft (package nftables)";
    const std::string probe = "qel-" + std::to_string(::getpid()) + "-road-probe";
    const bool made = runs("ip netns add " + probe);
    runs("ip netns del " + probe);
    if (!made) return "the colour road cannot make a network namespace here";
    return std::nullopt;
  }

  explicit ColourPlayRoad(Programs programs) : programs_(std::move(programs)) {
    using namespace std::chrono_literals;
    std::string pattern = (std::filesystem::temp_directory_path() / "qel-colour-road-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    dataHome_.emplace("XDG_DATA_HOME", folder_.string());
    const auto cert = folder_ / "cert";
    if (!qel::test::trustDevRelayCertificate(programs_.relay, cert).empty()) return;
    if (!runs("ip netns add " + ns_)) return;
    madeNamespace_ = true;
    if (!runs("ip -n " + ns_ + " link set lo up") || !runs("ip -n " + ns_ + " addr add 127.0.0.2/8 dev lo")) return;

    const std::string certificate = (cert / "relay-cert.pem").string();
    const std::string key = (cert / "relay-key.pem").string();
    const auto secret = folder_ / "room-admin-secret";
    std::ofstream(secret) << "a-secret-of-the-colour-road-only\n";
    room_ = start("room", {programs_.room, "--cert", certificate, "--key", key, "--port", std::to_string(kRoomPort),
                           "--admin-secret-file", secret.string(), "--log-level", "info"});
    if (!qel::test::eventually([&] { return room_->err().contains("listening on"); }, 60s)) return;

    std::ofstream(folder_ / "rooms.json")
        << R"({"rooms":[{"key":")" << kRoomKey << R"(","name":"Colour road","type":"colour","live":true,)"
        << R"("stream_codes":[")" << kStreamCode << R"("],"relay_room":")" << kRoomKey << R"(",)"
        << R"("relay_url":"https://127.0.0.1:)" << kRelayPort - 1 << R"("}],)"
        << R"("streamer_keys":[{"key":"dev-streamer","rooms":[")" << kRoomKey << R"("]}]})";
    const auto tokens = folder_ / "relay-tokens";
    service_ = start("service", {programs_.service, "--cert", certificate, "--key", key, "--rooms",
                                 (folder_ / "rooms.json").string(), "--port", std::to_string(kServicePort),
                                 "--token-file", tokens.string(), "--room-port", std::to_string(kRoomPort),
                                 "--room-admin-secret-file", secret.string()});
    if (!qel::test::eventually(
            [&] { return service_->out().contains("listening on ") && std::filesystem::exists(tokens); }, 60s))
      return;
    relay_ = start("relay", {programs_.relay, "--cert", certificate, "--key", key, "--port",
                             std::to_string(kRelayPort), "--token-file", tokens.string(), "--publisher-token",
                             std::string(kRoomKey) + "=dev-publisher", "--log-level", "warn"});
    publisher_ = start("publish", {programs_.publish, "--service", serviceURL(), "--streamer-key", "dev-streamer",
                                   "--room-key", kRoomKey, "--codec", "h264", "--size", "320x180", "--rate", "30",
                                   "--threads", "1", "--quiet", "--log-level", "info"});
    qel::test::eventually([&] { return publisher_->out().contains("room: joined "); }, 60s);
  }

  ~ColourPlayRoad() {
    stop();
    if (madeNamespace_) runs("ip netns del " + ns_);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  ColourPlayRoad(const ColourPlayRoad&) = delete;
  ColourPlayRoad& operator=(const ColourPlayRoad&) = delete;

  bool ready() const { return publisher_ && publisher_->out().contains("room: joined "); }
  std::string why() const {
    std::string text;
    for (const auto* child : {room_.get(), service_.get(), relay_.get(), publisher_.get()}) {
      if (child) text += child->out() + child->err();
    }
    return text.empty() ? "no relay certificate or no namespace" : text;
  }
  const qel::test::ChildProcess& publisher() const { return *publisher_; }

  // Ends the road's programs with SIGTERM, the publisher first; what did not
  // end with status 0 (in the sanitizer build a leak or an error report
  // changes it), or nothing.
  std::string stop() {
    std::string failures;
    for (const auto& [name, child] : {std::pair{"publisher", publisher_.get()}, std::pair{"relay", relay_.get()},
                                      std::pair{"service", service_.get()}, std::pair{"room service", room_.get()}}) {
      if (!child) continue;
      child->signal(SIGTERM);
      const auto status = child->wait(std::chrono::seconds(20));
      if (status != 0) {
        failures += std::string(name) + " ended " + (status ? "with " + std::to_string(*status) : "not") + ": " +
                    child->err() + "\n";
      }
    }
    return failures;
  }
  static std::string serviceURL() { return "https://127.0.0.1:" + std::to_string(kServicePort); }

  // qel_play joining the colour room for `seconds`, its statistics and
  // the libraries' lines at info (the playback summary names the reconnect
  // reasons), its output in files named `name`.
  std::unique_ptr<qel::test::ChildProcess> play(const std::string& name, int seconds) {
    return start(name, {programs_.play, "--service", serviceURL(), "--room-key", kRoomKey, "--stream-code",
                        kStreamCode, "--no-audio", "--log-level", "info", "--seconds", std::to_string(seconds)});
  }

  bool cutDirectPath() const {
    const auto rules = folder_ / "direct-cut.nft";
    std::ofstream(rules) << "table inet qel_direct_cut {\n"
                         << "  chain output {\n"
                         << "    type filter hook output priority 0; policy accept;\n"
                         << "    udp sport != { " << kRelayPort << ", " << kRoomPort << ", " << kServicePort
                         << " } udp dport != { " << kRelayPort << ", " << kRoomPort << ", " << kServicePort
                         << " } drop\n"
                         << "  }\n"
                         << "}\n";
    return runs("ip netns exec " + ns_ + " nft -f " + rules.string());
  }
  bool restoreDirectPath() const { return runs("ip netns exec " + ns_ + " nft delete table inet qel_direct_cut"); }

 private:
  static bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  static std::string ipProgram() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return {};
  }

  // A program of the road in the namespace.
  std::unique_ptr<qel::test::ChildProcess> start(const std::string& name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {ipProgram(), "netns", "exec", ns_});
    return std::make_unique<qel::test::ChildProcess>(arguments, folder_ / name);
  }

  Programs programs_;
  std::string ns_ = "qel-" + std::to_string(::getpid()) + "-colour-road";
  std::filesystem::path folder_;
  bool madeNamespace_ = false;
  // Whatever the machine says: the programs here name no STUN server and
  // map no port.
  qel::test::ScopedEnvironmentVariable stun_{"QEL_P2P_STUN_SERVERS", ""};
  qel::test::ScopedEnvironmentVariable upnp_{"QEL_P2P_UPNP", "off"};
  qel::test::TrustAnchorsRestorer anchors_;
  std::optional<qel::test::ScopedEnvironmentVariable> dataHome_;
  std::unique_ptr<qel::test::ChildProcess> room_;
  std::unique_ptr<qel::test::ChildProcess> service_;
  std::unique_ptr<qel::test::ChildProcess> relay_;
  std::unique_ptr<qel::test::ChildProcess> publisher_;
};

}  // namespace qel::test_support
