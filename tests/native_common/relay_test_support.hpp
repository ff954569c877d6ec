// A tiny relay for the native common tests: accepts "qel-relay"
// connections, reads the auth request on the first bidirectional stream,
// answers it as told, and records what arrives on unidirectional streams.
// Also the certificate every test client trusts through the system store.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/trust_anchor_file.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_identity.hpp"
#include "platform/quic/quic_stream.hpp"
#include "support/relay_identity.hpp"

namespace qel::native::testing {

using qel::testing::relayIdentity;

// Makes the "system store" of this process trust the test relay.
inline void trustTestRelay() { qel::testing::trustForThisProcess(relayIdentity().certificatePem); }

inline platform::quic::QuicServerConfiguration relayServerConfig(std::string alpn = "qel-relay") {
  platform::quic::QuicServerConfiguration config;
  config.alpn = std::move(alpn);
  config.identity = relayIdentity();
  return config;
}

enum class AuthReply { accept, reject, endWithoutReply, silent };

// The relay side of one connection. Runs on the connection's loop.
class FakeRelayConnection : public std::enable_shared_from_this<FakeRelayConnection> {
 public:
  static std::shared_ptr<FakeRelayConnection> attach(const std::shared_ptr<platform::quic::QuicConnection>& connection,
                                                     AuthReply reply, std::size_t requestLength) {
    auto self = std::make_shared<FakeRelayConnection>();
    self->reply = reply;
    self->requestLength = requestLength;
    self->connection = connection;
    connection->setNewStreamHandler([weak = std::weak_ptr(self)](std::shared_ptr<platform::quic::QuicStream> stream) {
      auto self = weak.lock();
      if (!self) return;
      self->streams.push_back(stream);
      self->read(stream, stream->isBidirectional());
    });
    return self;
  }

  AuthReply reply = AuthReply::accept;
  std::size_t requestLength = 0;
  std::shared_ptr<platform::quic::QuicConnection> connection;
  std::vector<std::uint8_t> request;
  bool requestFinishedBeforeReply = false;
  bool replied = false;
  bool authStreamFinished = false;
  std::vector<std::uint8_t> persistent;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> streams;

 private:
  void read(std::shared_ptr<platform::quic::QuicStream> stream, bool auth) {
    // Weak: a receive still pending when the test ends must not keep its
    // own stream alive.
    stream->receive(1, 65536, [weak = weak_from_this(), weakStream = std::weak_ptr(stream), auth](auto received) {
      auto self = weak.lock();
      auto stream = weakStream.lock();
      if (!self || !stream || !received) return;
      auto& into = auth ? self->request : self->persistent;
      into.insert(into.end(), received->bytes.begin(), received->bytes.end());
      if (auth && !self->replied && self->request.size() >= self->requestLength) {
        self->requestFinishedBeforeReply = received->fin;
        self->answer(*stream);
      }
      if (received->fin) {
        if (auth) self->authStreamFinished = true;
        return;
      }
      self->read(stream, auth);
    });
  }

  void answer(platform::quic::QuicStream& stream) {
    replied = true;
    static const std::uint8_t accepted = 0x01;
    static const std::uint8_t rejected = 0x00;
    switch (reply) {
      case AuthReply::accept: stream.send(std::span(&accepted, 1), false, [](auto) {}); break;
      case AuthReply::reject: stream.send(std::span(&rejected, 1), false, [](auto) {}); break;
      case AuthReply::endWithoutReply: stream.send({}, true, [](auto) {}); break;
      case AuthReply::silent: break;
    }
  }
};

}  // namespace qel::native::testing
