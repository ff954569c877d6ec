/*
 * Runs a RoomServer inside the calling process and points the process's QUIC clients at its
 * certificate. start() makes the identity and admin secret, writes the certificate to a temporary
 * anchor file, sets the environment variable to it and only then starts the server through
 * restart(). The server is created, read and destroyed through queue_.sync(), so server_ is
 * touched on that queue alone. The port found at the first start is kept in the options for later
 * restarts. The destructor undoes the environment change and removes the file.
 */
#include "room/local_room_service.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/data/random.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_identity.hpp"

namespace qel::room_server {
namespace {

// The anchors already trusted (a local relay's, say) and ours, in a file of
// our own.
std::expected<std::filesystem::path, std::string> writeAnchors(const std::string& pem) {
  std::string existing;
  if (const char* current = std::getenv(platform::quic::kExtraTrustAnchorsVariable); current && *current) {
    std::ifstream in(current, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    existing = text.str();
    // Keeps the BEGIN line of our certificate from being joined to the last line of the existing
    // file.
    if (!existing.empty() && existing.back() != '\n') existing += '\n';
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-room-anchor-XXXXXX").string();
  // mkstemp() fills in the X's in place, so pattern names the real file from here on; the
  // descriptor is not needed, as the stream below opens the file by that name.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return std::unexpected("cannot create a temporary certificate file");
  ::close(fd);
  std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
  out << existing << pem;
  if (!out) return std::unexpected("cannot write " + pattern);
  return std::filesystem::path(pattern);
}

// 24 random bytes become 48 hex digits, high half first: 0xA7 adds "a7".
std::string freshSecret() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string secret;
  for (const auto byte : platform::randomBytes(24)) {
    secret += kDigits[byte >> 4];
    secret += kDigits[byte & 0xF];
  }
  return secret;
}

}  // namespace

std::expected<std::unique_ptr<LocalRoomService>, std::string> LocalRoomService::start(RoomServerOptions options) {
  platform::quic::QuicSelfSignedOptions identityOptions;
  identityOptions.commonName = "qel local room service";
  identityOptions.dnsNames = {"localhost"};
  identityOptions.ipAddresses = {"127.0.0.1", "::1"};
  auto identity = platform::quic::QuicIdentity::selfSigned(identityOptions);
  if (!identity) return std::unexpected("cannot make the room service's identity: " + identity.error().description());
  options.identity = *identity;
  options.adminSecret = freshSecret();

  std::unique_ptr<LocalRoomService> service(new LocalRoomService());
  auto anchor = writeAnchors(identity->certificatePem);
  if (!anchor) return std::unexpected(anchor.error());
  // From here the destructor has a file to remove; on the return above, anchorFile_ is still empty
  // and it leaves the variable alone.
  service->anchorFile_ = *anchor;
  if (const char* current = std::getenv(platform::quic::kExtraTrustAnchorsVariable))
    service->previousAnchors_ = current;
  ::setenv(platform::quic::kExtraTrustAnchorsVariable, service->anchorFile_.c_str(), 1);

  service->options_ = std::move(options);
  if (auto started = service->restart(); !started) return std::unexpected(started.error());
  service->port_ = service->queue_.sync([&] { return service->server_->port(); });
  // Without this, options that asked for port 0 could get a different port at a restart, while
  // url() and the proxies, which use port_, would still point at the old one.
  service->options_.port = service->port_;
  return service;
}

void LocalRoomService::stop() {
  queue_.sync([&] { server_.reset(); });
}

std::expected<void, std::string> LocalRoomService::restart() {
  // The old server must be gone before the new one binds the same port. If the start then fails,
  // server_ stays null, and counters() and rules() answer with default counters and null.
  stop();
  auto started = queue_.sync([&] { return RoomServer::start(queue_, options_); });
  if (!started) return std::unexpected(started.error());
  queue_.sync([&] { server_ = std::move(*started); });
  return {};
}

LocalRoomService::~LocalRoomService() {
  proxies_.stop();
  queue_.sync([&] { server_.reset(); });
  // The variable goes back to what it named before, unless someone has
  // named another file since.
  if (!anchorFile_.empty()) {
    // Services that nest unwind in order: a second one remembers the first one's file and puts it
    // back when it goes, then the first restores its own earlier value.
    if (const char* current = std::getenv(platform::quic::kExtraTrustAnchorsVariable);
        current && anchorFile_ == current) {
      if (previousAnchors_) {
        ::setenv(platform::quic::kExtraTrustAnchorsVariable, previousAnchors_->c_str(), 1);
      } else {
        ::unsetenv(platform::quic::kExtraTrustAnchorsVariable);
      }
    }
    std::error_code ignored;
    std::filesystem::remove(anchorFile_, ignored);
  }
}

std::string LocalRoomService::url(const std::string& room, std::uint16_t viaPort) const {
  return "qel-room://127.0.0.1:" + std::to_string(viaPort != 0 ? viaPort : port_) + "/" + room;
}

RoomServerCounters LocalRoomService::counters() const {
  return queue_.sync([&] { return server_ ? server_->counters() : RoomServerCounters{}; });
}

std::shared_ptr<platform::room::LoopbackRoom> LocalRoomService::rules() const {
  return queue_.sync([&] { return server_ ? server_->rules() : nullptr; });
}

std::expected<std::uint16_t, std::string> LocalRoomService::addProxy(platform::quic::UdpFaults faults) {
  return proxies_.add(port_, faults);
}

std::expected<void, std::string> LocalRoomService::setProxyFaults(std::uint16_t port,
                                                                  platform::quic::UdpFaults faults) {
  return proxies_.setFaults(port, faults);
}

}  // namespace qel::room_server
