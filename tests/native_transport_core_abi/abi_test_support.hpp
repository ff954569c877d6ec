// What the interface tests share: a recorder for the two C callbacks, and a
// tiny relay on 127.0.0.1 (real QUIC, self-signed identity trusted through
// QEL_QUIC_EXTRA_TRUST_ANCHORS) that records what a client sends and sends
// what a test asks for.
//
// Every wait here is a bound on a condition, never a timing: a loopback
// answer that takes this long is a hang.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/trust_anchor_file.hpp"
#include "platform/quic/quic_address.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "qel_native_transport_core.h"
#include "support/relay_identity.hpp"

namespace qel::abi_test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Waits return as soon as their condition holds, so this length costs time only when a test is
// about to fail.
inline constexpr auto kBound = 20s;

inline Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// Most significant byte first; the casts keep the low eight bits of each shift. 0x01020304 becomes
// 01 02 03 04.
inline Bytes u32be(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The state and event callbacks of one handle, recorded with their thread.
class Recorder {
 public:
  struct State {
    std::uint8_t state;
    std::uint8_t mode;
    std::string reason;
    std::thread::id thread;
  };
  struct Event {
    std::uint8_t kind;
    Bytes bytes;
  };

  // The recorder's address is the context of both callbacks, so it must not move or be destroyed
  // while the handle can still call them.
  void attach(native_transport_core_handle* handle) {
    native_transport_core_set_state_callback(handle, &Recorder::onState, this);
    native_transport_core_set_event_callback(handle, &Recorder::onEvent, this);
  }

  static void onState(void* context, std::uint8_t state, std::uint8_t mode, const char* reason) {
    auto* self = static_cast<Recorder*>(context);
    {
      const std::lock_guard lock(self->mutex_);
      // The reason is copied into a string here, so the record does not depend on the caller's
      // buffer. The thread id is that of the thread making the callback, which lets tests check
      // where reports are delivered.
      self->states_.push_back({state, mode, reason, std::this_thread::get_id()});
    }
    // Notifying after the lock is released lets a woken waiter take the mutex without first
    // blocking on this thread.
    self->changed_.notify_all();
  }
  static void onEvent(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
    auto* self = static_cast<Recorder*>(context);
    {
      const std::lock_guard lock(self->mutex_);
      self->events_.push_back({kind, Bytes(data, data + length)});
    }
    self->changed_.notify_all();
  }

  // Returns a copy, so a test can walk it while callbacks go on appending.
  std::vector<State> states() const {
    const std::lock_guard lock(mutex_);
    return states_;
  }
  std::vector<Event> events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }

  // True once a state report with this state and (when given) reason has
  // arrived.
  bool waitForState(std::uint8_t state, std::optional<std::string> reason = std::nullopt) {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole history, so a report that came before the call also
    // satisfies it. To wait for a repeat of a state, use waitForStateCount.
    return changed_.wait_for(lock, kBound, [&] {
      for (const auto& report : states_) {
        if (report.state == state && (!reason || report.reason == *reason)) return true;
      }
      return false;
    });
  }
  bool waitForStateCount(std::uint8_t state, std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts reports since the recorder was attached, not since this call: a count of 2 needs two
    // reports of the state in total, adjacent or not.
    return changed_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::count_if(
                 states_.begin(), states_.end(), [&](const State& report) { return report.state == state; })) >= count;
    });
  }
  bool waitForReasonPrefix(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] {
      for (const auto& report : states_) {
        // rfind with position 0 can match at the start alone, which makes this a starts-with test.
        if (report.reason.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }
  bool waitForEvents(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<Event> events_;
};

// The relay's certificate, trusted by the library's "system store" through
// the environment variable.
using qel::testing::relayIdentity;

using qel::testing::trustRelayIdentity;

// A relay with one listening endpoint on 127.0.0.1. Every connection is
// recorded; tests act on connection `index` in acceptance order.
class TestRelay {
 public:
  struct Connection {
    std::shared_ptr<platform::quic::QuicConnection> quic;
    Bytes auth;                     // the auth request, once complete
    std::vector<Bytes> uniStreams;  // client-opened unidirectional streams, bytes so far, in opening order
    // Runs parallel to uniStreams: entry n turns true once stream n has delivered its fin. A
    // stream that ends in an error stays false.
    std::vector<bool> uniFinished;
    std::vector<Bytes> datagrams;
    // Empty while the connection lives. It is set on failure and on cancellation alike.
    std::optional<platform::quic::QuicError> closed;
  };

  // `authReply` nothing: the relay reads the request and never answers.
  TestRelay(std::string alpn, std::optional<std::uint8_t> authReply) : authReply_(authReply) {
    // The endpoint is bound and configured on the relay's own queue, and sync returns when that is
    // done, so port() is usable as soon as the constructor ends.
    queue_.sync([&] {
      // Port 0 lets the system pick a free port, so several relays can run side by side; port()
      // reports the one chosen.
      endpoint_ =
          platform::quic::QuicEndpoint::bind(queue_, *platform::quic::QuicAddress::parse("127.0.0.1", 0)).value();
      platform::quic::QuicServerConfiguration config;
      config.alpn = std::move(alpn);
      config.identity = relayIdentity();
      config.transport.maxStreamsUni = 256;
      // Six times kBound, so a connection that is quiet during one full wait does not time out
      // underneath the test.
      config.transport.idleTimeout = 120s;
      endpoint_->listen(config, [this](std::shared_ptr<platform::quic::QuicConnection> quic) { accept(quic); });
    });
  }
  ~TestRelay() {
    // Teardown runs on the relay queue, where the stream list is used. The endpoint closes first,
    // then the connection and stream references are dropped, and the endpoint itself goes last.
    queue_.sync([&] {
      endpoint_->close();
      const std::lock_guard lock(mutex_);
      for (auto& connection : connections_) connection.quic.reset();
      streams_.clear();
      endpoint_.reset();
    });
  }

  std::uint16_t port() const { return endpoint_->localAddress().port(); }

  // Waits until `check` holds over the recorded connections.
  bool waitFor(const std::function<bool(const std::vector<Connection>&)>& check) {
    std::unique_lock lock(mutex_);
    // The check runs with mutex_ held, so it must look only at the connections it is given.
    // Calling sendDatagram, openUni or another member that locks mutex_ from inside it would
    // deadlock.
    return changed_.wait_for(lock, kBound, [&] { return check(connections_); });
  }
  // The plain auto return type yields a copy even when read returns a reference, so the result can
  // be used after the lock is gone. The callable itself runs under mutex_, with the same limits as
  // in waitFor.
  template <class F>
  auto inspect(F&& read) {
    const std::lock_guard lock(mutex_);
    return read(connections_);
  }

  // Wait until connection index has been accepted before calling this; the lookup throws for an
  // index that is not there yet.
  void sendDatagram(std::size_t index, Bytes bytes) {
    queue_.sync([&] { EXPECT_TRUE(quic(index)->sendDatagram(bytes).has_value()); });
  }
  // Opens a unidirectional stream to the client and sends `bytes`; returns
  // its handle for finish().
  std::shared_ptr<platform::quic::QuicStream> openUni(std::size_t index, Bytes bytes, bool fin) {
    // With fin false the stream stays open and can be continued through send(), where fin true
    // ends it. It is not added to streams_, so the caller should keep the returned pointer for as
    // long as the stream is needed.
    return queue_.sync([&] {
      auto stream = quic(index)->openStream(false).value();
      stream->send(bytes, fin, [](std::expected<void, platform::quic::QuicError>) {});
      return stream;
    });
  }
  void send(const std::shared_ptr<platform::quic::QuicStream>& stream, Bytes bytes, bool fin) {
    queue_.sync([&] { stream->send(bytes, fin, [](std::expected<void, platform::quic::QuicError>) {}); });
  }
  void close(std::size_t index, std::string reason) {
    queue_.sync([&] { quic(index)->close(0, reason); });
  }

 private:
  // Copies the pointer under the lock and lets go before the caller uses it. QUIC calls therefore
  // run without mutex_ held, and a handler they trigger can take it in update().
  std::shared_ptr<platform::quic::QuicConnection> quic(std::size_t index) {
    const std::lock_guard lock(mutex_);
    return connections_.at(index).quic;
  }

  void accept(const std::shared_ptr<platform::quic::QuicConnection>& quic) {
    std::size_t index = 0;
    {
      const std::lock_guard lock(mutex_);
      // The size before the push is this connection's index. Entries are not removed while the
      // relay lives, so the index stays valid, whereas a reference could dangle when a later
      // connection makes the vector reallocate.
      index = connections_.size();
      connections_.push_back({});
      connections_.back().quic = quic;
    }
    quic->setStateHandler([this, index](platform::quic::QuicConnectionState state,
                                        const std::optional<platform::quic::QuicError>& error) {
      // Other state changes, such as becoming ready, are not recorded.
      if (state != platform::quic::QuicConnectionState::failed &&
          state != platform::quic::QuicConnectionState::cancelled)
        return;
      // An end without an error stores a default QuicError, so closed has a value either way and
      // tests can use it as the sign that the connection is over.
      update([&] { connections_[index].closed = error.value_or(platform::quic::QuicError{}); });
    });
    quic->setNewStreamHandler([this, index](std::shared_ptr<platform::quic::QuicStream> stream) {
      // Holds a reference to the stream until the relay is torn down, even after its reads have
      // finished.
      streams_.push_back(stream);
      if (stream->isBidirectional()) {
        readAuth(index, stream, std::make_shared<Bytes>());
      } else {
        std::size_t slot = 0;
        // The slot is fixed when the stream is announced, before any data is read, so uniStreams
        // follows opening order even if a later stream delivers its bytes first. Both vectors grow
        // under one lock and stay the same length.
        update([&] {
          slot = connections_[index].uniStreams.size();
          connections_[index].uniStreams.emplace_back();
          connections_[index].uniFinished.push_back(false);
        });
        readUni(index, slot, stream);
      }
    });
    readDatagrams(index, quic);
  }

  // Collects the request over as many receives as it takes. The shared buffer got is handed from
  // one receive to the next, so a request split at any byte is put back together before it is
  // checked.
  void readAuth(std::size_t index, std::shared_ptr<platform::quic::QuicStream> stream, std::shared_ptr<Bytes> got) {
    stream->receive(
        1, 65536,
        [this, index, stream, got](std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received) {
          if (!received) return;
          got->insert(got->end(), received->bytes.begin(), received->bytes.end());
          if (complete(*got)) {
            // The auth field is filled in one step when the request is whole, so a non-empty value
            // means a complete request. It is recorded before the reply is sent.
            update([&] { connections_[index].auth = *got; });
            if (!authReply_) return;
            const Bytes reply{*authReply_};
            // The one-byte reply goes out without fin, leaving the relay's side of the auth stream
            // open.
            stream->send(reply, false, [](std::expected<void, platform::quic::QuicError>) {});
            return;
          }
          // A client that finishes early ends the reading here, with auth still empty.
          if (!received->fin) readAuth(index, stream, got);
        });
  }
  // Expects one leading byte, a two-byte big-endian length and the token, then a second such
  // length and the room. With a 5-byte token and a 4-byte room, the second length can be read from
  // 10 bytes on and the message is complete at 14. The size checks come before the reads they
  // protect, so a short message gives false.
  static bool complete(const Bytes& message) {
    if (message.size() < 3) return false;
    const std::size_t token = (std::size_t{message[1]} << 8) | message[2];
    if (message.size() < 5 + token) return false;
    const std::size_t room = (std::size_t{message[3 + token]} << 8) | message[4 + token];
    return message.size() >= 5 + token + room;
  }

  void readUni(std::size_t index, std::size_t slot, std::shared_ptr<platform::quic::QuicStream> stream) {
    stream->receive(
        1, 1 << 20,
        [this, index, slot, stream](std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received) {
          if (!received) return;
          update([&] {
            // Looked up again for every chunk under the lock, because new connections or streams
            // may have moved the vectors since the last one.
            auto& bytes = connections_[index].uniStreams[slot];
            bytes.insert(bytes.end(), received->bytes.begin(), received->bytes.end());
            if (received->fin) connections_[index].uniFinished[slot] = true;
          });
          // Each receive hands over one chunk, so the next must be requested here until fin. After
          // an error no further read is requested and the bytes so far stay recorded.
          if (!received->fin) readUni(index, slot, stream);
        });
  }

  void readDatagrams(std::size_t index, const std::shared_ptr<platform::quic::QuicConnection>& quic) {
    // The handler holds a weak pointer, so a receive left waiting does not itself keep the
    // connection alive. Each receive yields one datagram and is re-armed below if the connection
    // still exists; an error ends the chain.
    quic->receiveDatagram([this, index, weak = std::weak_ptr(quic)](
                              std::expected<platform::quic::QuicDatagram, platform::quic::QuicError> datagram) {
      if (!datagram) return;
      update([&] { connections_[index].datagrams.push_back(*datagram); });
      if (auto quic = weak.lock()) readDatagrams(index, quic);
    });
  }

  // The one path by which handlers change recorded data after accept: change under the lock, then
  // wake waitFor. The change must not call anything that locks mutex_ again.
  template <class F>
  void update(F&& change) {
    {
      const std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // Declared first and so destroyed last, after the endpoint and streams that work on it.
  platform::SerialQueue queue_{"qel.test.relay"};
  std::optional<std::uint8_t> authReply_;
  std::shared_ptr<platform::quic::QuicEndpoint> endpoint_;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> streams_;  // relay thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Connection> connections_;  // guarded by mutex_
};

// A handle with its recorder, destroyed at the end of the test.
struct Handle {
  native_transport_core_handle* handle = native_transport_core_create();
  Recorder recorder;
  Handle() { recorder.attach(handle); }
  // The destructor body runs before the members are destroyed, so the recorder is still alive for
  // any callback made while the handle shuts down.
  ~Handle() { native_transport_core_destroy(handle); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  std::string json() const {
    char* text = native_transport_core_copy_stats_json(handle);
    // The library's string is copied and then given back to the library's own free function. A
    // null result reads as an empty string.
    std::string copy = text ? text : "";
    native_transport_core_string_free(text);
    return copy;
  }
  // Counters are written after the relay may already hold the bytes: polls
  // until `check` holds, within the bound.
  template <class F>
  bool waitForStats(F&& check) const {
    const auto until = std::chrono::steady_clock::now() + kBound;
    // The stats are checked before the clock, so the condition is tested at least once. Each round
    // takes a fresh snapshot through stats(), and yielding lets the library's threads run in
    // between.
    while (!check(stats())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  native_transport_core_stats stats() const {
    // Zeroed first, so a failed call marks the test as failed through EXPECT_TRUE but does not
    // hand back uninitialised counters.
    native_transport_core_stats record{};
    EXPECT_TRUE(native_transport_core_get_stats(handle, &record));
    return record;
  }
};

}  // namespace qel::abi_test
