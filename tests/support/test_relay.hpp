// A tiny relay for the publisher library's tests, on real QUIC over
// 127.0.0.1: it takes the publisher's auth request, answers it as told (or
// not at all), and records what arrives on the persistent stream and how
// the connection ends. Its certificate is trusted through
// QEL_QUIC_EXTRA_TRUST_ANCHORS, as a development relay's would be.
//
// Also a recorder of state reports whose waits are bounded by a generous
// timeout (a bound, not a timing).
//
// Uses only the platform layer, so the tests of the C interface share it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/trust_anchor_file.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "support/relay_identity.hpp"

namespace qel::testing::relay {

using namespace std::chrono_literals;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

// What a loopback answer may take before the test calls it a hang.
inline constexpr auto kPatience = 20s;

using qel::testing::relayIdentity;

// Makes the system store trust the test relay (call before connecting).
inline void trustRelayCertificate() { qel::testing::trustRelayIdentity(); }

struct StateReport {
  std::uint8_t state;
  std::string text;
  friend bool operator==(const StateReport&, const StateReport&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const StateReport& report) {
  return out << int(report.state) << " \"" << report.text << "\"";
}

class StateLog {
 public:
  // Matches NativeRelayPublisherStateCallback; context = the log.
  static void record(void* context, std::uint8_t state, const char* text) {
    auto* log = static_cast<StateLog*>(context);
    std::function<void(std::uint8_t)> onReport;
    {
      // Notified under the lock: a waiter that wakes may end the log's life
      // at once, so nothing of it is touched after the lock is released.
      const std::lock_guard lock(log->mutex_);
      log->reports_.push_back({state, text});
      onReport = log->onReport;
      log->changed_.notify_all();
    }
    if (onReport) onReport(state);
  }

  std::vector<StateReport> reports() const {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

  // Until `count` reports have arrived.
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return reports_.size() >= count; });
  }
  // Until a report with `state` has arrived.
  bool waitForState(std::uint8_t state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& report : reports_) {
        if (report.state == state) return true;
      }
      return false;
    });
  }

  // Runs on the reporting thread, after the report is recorded.
  std::function<void(std::uint8_t)> onReport;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StateReport> reports_;
};

class TestRelay {
 public:
  // held: no answer until acceptHeldReply().
  enum class Reply { accept, reject, silent, endStream, held };

  explicit TestRelay(Reply reply = Reply::accept, std::uint8_t rejectByte = 0x00)
      : reply_(reply), rejectByte_(rejectByte), queue_("qel.test.relay", "test-relay") {
    queue_.sync([&] {
      endpoint_ =
          platform::quic::QuicEndpoint::bind(queue_, *platform::quic::QuicAddress::parse("127.0.0.1", 0)).value();
      platform::quic::QuicServerConfiguration config;
      config.alpn = "qel-relay";
      config.identity = relayIdentity();
      endpoint_->listen(config, [this](std::shared_ptr<QuicConnection> connection) { accepted(connection); });
    });
  }
  ~TestRelay() {
    queue_.sync([&] {
      endpoint_->close();
      connections_.clear();
      streams_.clear();
      held_.reset();
      endpoint_.reset();
    });
  }

  std::uint16_t port() const { return endpoint_->localAddress().port(); }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }

  struct Seen {
    std::size_t connections = 0;
    std::vector<std::uint8_t> auth;        // bytes of the auth stream
    std::vector<std::uint8_t> persistent;  // bytes of the unidirectional stream
    bool persistentFinished = false;
    std::optional<QuicError> closed;  // how the publisher's connection ended
  };

  Seen seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

  bool waitUntil(const std::function<bool(const Seen&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return done(seen_); });
  }

  // A relay that takes the persistent stream but never reads it, so the
  // publisher's writes stall once the flow-control window is used up.
  void stopReading() { reads_ = false; }

  // Accepts the request held by Reply::held.
  void acceptHeldReply() {
    queue_.sync([&] {
      if (held_) held_->send(std::vector<std::uint8_t>{0x01}, false, [](auto) {});
      held_.reset();
    });
  }

  // Closes every connection from the relay's side.
  void closeConnections(std::uint64_t code, const std::string& reason) {
    queue_.sync([&] {
      for (auto& connection : connections_) connection->close(code, reason);
    });
  }

 private:
  void update(const std::function<void(Seen&)>& change) {
    {
      const std::lock_guard lock(mutex_);
      change(seen_);
    }
    changed_.notify_all();
  }

  void accepted(const std::shared_ptr<QuicConnection>& connection) {
    connections_.push_back(connection);
    update([](Seen& seen) { ++seen.connections; });
    connection->setStateHandler([this](QuicConnectionState state, const std::optional<QuicError>& error) {
      if (state == QuicConnectionState::failed || state == QuicConnectionState::cancelled) {
        update([&](Seen& seen) { seen.closed = error.value_or(QuicError{}); });
      }
    });
    connection->setNewStreamHandler([this](std::shared_ptr<QuicStream> stream) {
      streams_.push_back(stream);
      if (stream->isBidirectional()) {
        readAuth(stream);
      } else if (reads_) {
        readPersistent(stream);
      }
    });
  }

  void readAuth(const std::shared_ptr<QuicStream>& stream) {
    stream->receive(1, 65536, [this, stream](std::expected<QuicReceived, QuicError> received) {
      if (!received) return;
      std::vector<std::uint8_t> all;
      update([&](Seen& seen) {
        seen.auth.insert(seen.auth.end(), received->bytes.begin(), received->bytes.end());
        all = seen.auth;
      });
      if (!complete(all)) {
        if (!received->fin) readAuth(stream);
        return;
      }
      switch (reply_) {
        case Reply::accept: stream->send(std::vector<std::uint8_t>{0x01}, false, [](auto) {}); break;
        case Reply::reject: stream->send(std::vector<std::uint8_t>{rejectByte_}, false, [](auto) {}); break;
        case Reply::endStream: stream->send({}, true, [](auto) {}); break;
        case Reply::silent: break;
        case Reply::held: held_ = stream; break;
      }
    });
  }

  // A whole version-3 request: version, u16 token length, token, u16 room
  // length, room.
  static bool complete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 3) return false;
    const std::size_t token = (std::size_t{bytes[1]} << 8) | bytes[2];
    if (bytes.size() < 5 + token) return false;
    const std::size_t room = (std::size_t{bytes[3 + token]} << 8) | bytes[4 + token];
    return bytes.size() >= 5 + token + room;
  }

  void readPersistent(const std::shared_ptr<QuicStream>& stream) {
    stream->receive(1, 1 << 20, [this, stream](std::expected<QuicReceived, QuicError> received) {
      if (!received) return;
      update([&](Seen& seen) {
        seen.persistent.insert(seen.persistent.end(), received->bytes.begin(), received->bytes.end());
        seen.persistentFinished = received->fin;
      });
      if (!received->fin) readPersistent(stream);
    });
  }

  const Reply reply_;
  const std::uint8_t rejectByte_;
  platform::SerialQueue queue_;
  // Relay thread only.
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint_;
  std::vector<std::shared_ptr<QuicConnection>> connections_;
  std::vector<std::shared_ptr<QuicStream>> streams_;
  std::shared_ptr<QuicStream> held_;
  std::atomic<bool> reads_{true};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Seen seen_;  // guarded by mutex_
};

}  // namespace qel::testing::relay
