// The publisher transport on virtual time: a ManualExecutor as its network
// loop, the scripted relay behind in-memory QUIC pairs, a path watcher the
// test fires, and no jitter in the backoff.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_executor.hpp"
#include "scripted_relay.hpp"
#include "support/log_capture.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport::testing {

using namespace std::chrono_literals;

class FakePathWatcher final : public QUICRelayPathWatcher {
 public:
  void start(std::function<void(std::string)> onChange) override { change = std::move(onChange); }
  void stop() override { change = nullptr; }
  std::function<void(std::string)> change;
};

class RelayTransportTest : public ::testing::Test {
 protected:
  // The platform path unless the table says otherwise.
  std::map<std::string, std::string> environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};

  void make() {
    QUICRelayTransportOptions options;
    options.networkLoop = &loop;
    options.environment = [this](std::string_view name) -> std::optional<std::string> {
      const auto found = environment.find(std::string(name));
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    options.dialer = dialer;
    options.makePathWatcher = [this] {
      auto watcher = std::make_unique<FakePathWatcher>();
      pathWatcher = watcher.get();
      return watcher;
    };
    options.random = [] { return 0.5; };  // the middle of the jitter range: none
    transport = QUICRelayTransport::create(std::move(options));
    transport->setOnStateChange([this](QUICRelayState state) { states.push_back(state); });
    transport->setOnReconnected([this] { ++reconnected; });
  }

  void TearDown() override {
    if (transport) {
      transport->disconnect();
      loop.runUntilIdle();
      transport.reset();
    }
    loop.runUntilIdle();
  }

  void connect(const std::string& token = "pub-token", const std::string& room = "room1") {
    transport->connect("https://relay.example:5000", token, room);
  }

  // Moves virtual time until the transport is in `state`.
  void driveTo(QUICRelayState state) {
    loop.driveUntil([&] { return transport->state() == state; });
  }

  platform::ManualExecutor loop;
  ScriptedRelay relay;
  std::shared_ptr<MemoryRelayDialer> dialer = std::make_shared<MemoryRelayDialer>(loop, relay);
  FakePathWatcher* pathWatcher = nullptr;
  std::shared_ptr<QUICRelayTransport> transport;
  std::vector<QUICRelayState> states;
  int reconnected = 0;
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::quicRelayTransport)};

  bool logged(std::string_view text) const {
    for (const auto& message : log.messages()) {
      if (message == text) return true;
    }
    return false;
  }
};

}  // namespace qel::transport::testing
