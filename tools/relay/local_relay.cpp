/*
 * Runs a relay server inside the calling process and makes its fresh certificate known through an
 * environment variable. Starting creates the identity, writes the certificate to a temporary file,
 * sets the variable and then goes through the same restart path that later restarts use. The port
 * bound the first time is written back into the options, which keeps URLs and proxies valid across
 * restarts. The server is created and destroyed on the relay's own queue.
 */
#include "relay/local_relay.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_identity.hpp"

namespace qel::relay {
namespace {

std::expected<std::filesystem::path, std::string> writeAnchor(const std::string& pem) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-relay-anchor-XXXXXX").string();
  // mkstemp creates the file and overwrites the X's in `pattern`, which from then on holds the
  // real path.
  const int fd = mkstemp(pattern.data());
  if (fd < 0) return std::unexpected("cannot create a temporary certificate file");
  ::close(fd);
  std::ofstream out(pattern, std::ios::binary | std::ios::trunc);
  out << pem;
  if (!out) return std::unexpected("cannot write " + pattern);
  return std::filesystem::path(pattern);
}

std::string urlFor(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

std::expected<std::unique_ptr<LocalRelay>, std::string> LocalRelay::start(RelayOptions options, LocalRelayNames names) {
  platform::quic::QuicSelfSignedOptions identityOptions;
  identityOptions.commonName = "qel local relay";
  identityOptions.dnsNames = names.certificateDnsNames;
  identityOptions.ipAddresses = names.certificateAddresses;
  auto identity = platform::quic::QuicIdentity::selfSigned(identityOptions);
  if (!identity) return std::unexpected("cannot make the relay's identity: " + identity.error().description());
  options.identity = *identity;

  std::unique_ptr<LocalRelay> relay(new LocalRelay());
  auto anchor = writeAnchor(identity->certificatePem);
  if (!anchor) return std::unexpected(anchor.error());
  // From here on the destructor removes the file, also when a later step of the start fails.
  relay->anchorFile_ = *anchor;
  ::setenv(platform::quic::kExtraTrustAnchorsVariable, relay->anchorFile_.c_str(), 1);

  relay->options_ = std::move(options);
  relay->names_ = std::move(names);
  if (auto started = relay->restart(); !started) return std::unexpected(started.error());
  relay->port_ = relay->server_->port();
  // If port 0 was asked for and the system chose 50123, a later restart asks for 50123 again.
  relay->options_.port = relay->port_;
  return relay;
}

void LocalRelay::stop() {
  queue_.sync([&] { server_.reset(); });
}

std::expected<void, std::string> LocalRelay::restart() {
  // The old server has to let go of the port before the new one can bind it. On the first start
  // there is no server and this does nothing.
  stop();
  auto started = queue_.sync([&] { return RelayServer::start(queue_, options_); });
  if (!started) return std::unexpected(started.error());
  queue_.sync([&] { server_ = std::move(*started); });
  return {};
}

// The proxies stop before the server they forward to. The file removal takes an error code so that
// a file already gone does not throw out of the destructor.
LocalRelay::~LocalRelay() {
  proxies_.stop();
  queue_.sync([&] { server_.reset(); });
  if (!anchorFile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(anchorFile_, ignored);
  }
}

RelayCounters LocalRelay::counters() const {
  // Between stop() and a successful restart there is no server, and the counters read as default
  // values.
  return queue_.sync([&] { return server_ ? server_->counters() : RelayCounters{}; });
}

std::expected<std::uint16_t, std::string> LocalRelay::addProxy(platform::quic::UdpFaults faults) {
  return proxies_.add(port_, faults);
}

std::expected<void, std::string> LocalRelay::setProxyFaults(std::uint16_t port, platform::quic::UdpFaults faults) {
  return proxies_.setFaults(port, faults);
}

std::string LocalRelay::publisherUrl(std::uint16_t quicPort) { return urlFor("127.0.0.1", quicPort); }

// The receiver adds one to its URL's port, so for QUIC port 4433 the URL must say 4432.
std::string LocalRelay::receiverUrl(std::uint16_t quicPort) { return urlFor("127.0.0.1", quicPort - 1); }

std::string LocalRelay::publisherUrl() const { return urlFor(names_.urlHost, port_); }

std::string LocalRelay::receiverUrl() const { return urlFor(names_.urlHost, port_ - 1); }

}  // namespace qel::relay
