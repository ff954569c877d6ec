// The publisher transport on virtual time: a ManualExecutor as its network
// loop, the scripted relay behind in-memory QUIC pairs, a network path the
// test changes, and no jitter in the backoff.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"
#include "support/log_capture.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/support/scripted_relay.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport::testing {

using namespace std::chrono_literals;

// The machine's network path as the test sets it: wired at first.
class FakePathSource final : public platform::NetworkPathSource {
 public:
  explicit FakePathSource(UpdateHandler& installed) : installed_(installed) {}
  ~FakePathSource() override { cancel(); }
  void start(platform::RunLoop& loop, UpdateHandler handler) override {
    installed_ = std::move(handler);
    loop.post([this] {
      if (installed_) installed_(path("eth0", platform::NetworkInterfaceType::wiredEthernet));
    });
  }
  void cancel() override { installed_ = nullptr; }

  static platform::NetworkPath path(std::string name, platform::NetworkInterfaceType type) {
    return {platform::NetworkPathStatus::satisfied, {{std::move(name), type}}};
  }

 private:
  UpdateHandler& installed_;
};

class RelayTransportTest : public ::testing::Test {
 protected:
  // The platform path unless the table says otherwise.
  Environment environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "off"}};

  void make() {
    QUICRelayTransportOptions options;
    options.networkLoop = &loop;
    options.environment = [this] { return environment; };
    options.userDefaults = &userDefaults;
    options.dialer = dialer;
    options.pathSources = [this] { return std::make_unique<FakePathSource>(pathUpdate); };
    options.random = [] { return 0.5; };  // the middle of the jitter range: none
    customise(options);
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

  // Tests of the native backends put their fakes here.
  virtual void customise(QUICRelayTransportOptions&) {}

  // The machine moves to another network (after the monitor's debounce).
  void changePath(std::string interface) {
    ASSERT_TRUE(pathUpdate) << "no path monitor running";
    pathUpdate(FakePathSource::path(std::move(interface), platform::NetworkInterfaceType::wifi));
    loop.advance(500ms);
  }

  // Moves virtual time until the transport is in `state`.
  void driveTo(QUICRelayState state) {
    loop.driveUntil([&] { return transport->state() == state; });
  }

  platform::ManualExecutor loop;
  ScriptedRelay relay;
  std::shared_ptr<MemoryRelayDialer> dialer = std::make_shared<MemoryRelayDialer>(loop, relay);
  platform::MemoryKeyValueStore userDefaults;
  platform::NetworkPathSource::UpdateHandler pathUpdate;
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
