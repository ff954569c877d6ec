/*
 * Maps a UDP port on the local gateway through one multicast search and a chain of HTTP exchanges.
 * tryMapPort has discoverGateway read search answers until one leads to a usable Gateway, then
 * asks for the external address and last adds the mapping. The Mapping it returns carries what
 * removeMapping needs, so the mapper keeps nothing between calls. SsdpSearch bridges two loops:
 * the coroutine waits by the owner loop's timer while posted work touches the socket on the I/O
 * loop, and a shared flag settles which of timer and datagram ends a wait. The static helpers scan
 * plain text and return nothing for what they cannot use.
 */
#include "transport/p2p/upnp_port_mapper.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/data/utf8_validation.hpp"
#include "platform/network/outbound_guard.hpp"
#include "platform/runtime/async_completion.hpp"
#include "transport/p2p/once_flag.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport {

namespace {

using asio::ip::udp;

// Leaves the Envelope element open; each body builder appends its own Body and the closing tag.
constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";

std::shared_ptr<spdlog::logger> upnpLog() { return transportLogger(TransportLoggerOwner::upnpPortMapper); }

// The result is a view into `text`, so the caller's buffer must outlive it. Text made only of
// blanks gives an empty view.
std::string_view trimmed(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A first non-blank implies a last one, so the length cannot underflow: " ab " has first 1 and
  // last 2, which gives length 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Changes ASCII letters only, so header matching does not depend on the locale and other bytes
// pass through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The text between the first `open` and the first `close`, as the gateway
// wrote it; nothing when either is missing or `close` comes first.
std::optional<std::string_view> between(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  const auto end = text.find(close);
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  // Also keeps the subtraction below from wrapping round. In "<a>x</a>" the open tag ends at 3 and
  // the close starts at 4, so one character is returned.
  if (end < start + open.size()) return std::nullopt;
  return text.substr(start + open.size(), end - start - open.size());
}

// A gateway's URLs are followed only over plain http and only to the
// address its SSDP answer came from.
bool followable(const platform::Url& url, std::string_view replyAddress) {
  // The host is compared as text, so a host name is refused even if it would resolve to the
  // replying address.
  return url.scheme == "http" && url.hasHost() && *url.host == replyAddress && !url.userinfo;
}

std::optional<std::uint32_t> ipv4Value(std::string_view text) {
  in_addr address{};
  const std::string copy(text);
  // inet_pton needs a terminated string, hence the copy, and takes dotted IPv4 literals only; a
  // host name gives nothing.
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  // Host byte order puts the network part in the high bits, where localIPv4Address applies its
  // mask.
  return ntohl(address.s_addr);
}

// One SSDP search: its socket lives on the I/O loop and is only touched there.
class SsdpSearch : public std::enable_shared_from_this<SsdpSearch> {
 public:
  explicit SsdpSearch(platform::RunLoop& io) : io_(io), socket_(io.executor()) {}

  asio::awaitable<bool> send(std::string host, std::uint16_t port) {
    auto self = shared_from_this();
    auto sending = platform::awaitCompletion<bool>(
        [self, host = std::move(host), port](platform::Completer<bool> done) -> platform::CompletionCleanup {
          // `self` keeps the search alive until the posted work has run, even if the waiting
          // coroutine is gone by then.
          self->io_.post([self, host, port, done] { done(self->sendNow(host, port)); });
          return {};
        });
    co_return co_await std::move(sending);
  }

  // One datagram, or nothing once `window` has passed on `owner`'s clock.
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> receive(platform::RunLoop& owner,
                                                                               platform::Duration window) {
    using Received = std::optional<std::pair<std::string, std::string>>;
    auto self = shared_from_this();
    auto receiving = platform::awaitCompletion<Received>(
        [self, &owner, window](platform::Completer<Received> done) -> platform::CompletionCleanup {
          // The timer and the datagram handler share this flag; only the one that sets it calls
          // `done`, so the wait is completed once.
          auto once = std::make_shared<OnceFlag>();
          owner.after(window, [self, once, done] {
            if (!once->trySet()) return;
            // Ends the receive still pending, so that it cannot swallow a datagram meant for the
            // next call. It is posted before `done` resumes the caller: cancelling hits every
            // operation on the socket, and a later cancel could end the caller's next receive as
            // well.
            self->io_.post([self] {
              std::error_code ignored;
              self->socket_.cancel(ignored);
            });
            done(std::nullopt);
          });
          self->io_.post([self, once, done] { self->receiveNow(once, done); });
          return {};
        });
    co_return co_await std::move(receiving);
  }

  // Posted like the other socket work. The handler of a receive that is still pending holds its
  // own reference, so the object outlives the close.
  void close() {
    auto self = shared_from_this();
    io_.post([self] {
      std::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  bool sendNow(const std::string& host, std::uint16_t port) {
    std::error_code error;
    // Accepts an IPv4 literal only; no name is looked up here.
    const auto address = asio::ip::make_address_v4(host, error);
    if (error) return false;
    // Opening a socket that is already open is an error, so one search object sends one request.
    // The socket is not bound: the system picks a port at the send, and the answers come back to
    // it.
    socket_.open(udp::v4(), error);
    if (error) return false;
    socket_.set_option(asio::socket_base::broadcast(true), error);
    const udp::endpoint target(address, port);
    // The guard needs the open socket's handle, so it is asked after open() and before any byte
    // leaves. A true result means the destination is refused.
    if (platform::checkOutboundDestination(socket_.native_handle(), target.data(),
                                           static_cast<socklen_t>(target.size()))) {
      return false;
    }
    const auto request = UPnPPortMapper::searchRequest();
    const auto sent = socket_.send_to(asio::buffer(request), target, 0, error);
    return !error && sent >= 1;
  }

  template <class Done>
  void receiveNow(std::shared_ptr<OnceFlag> once, Done done) {
    // `done` is not called here; the timer in receive() ends the wait with nothing.
    if (!socket_.is_open()) return;
    auto self = shared_from_this();
    // The operation writes into buffer_ and sender_, which belong to the object, so `self` must be
    // held until the handler runs and only one receive may be pending at a time.
    socket_.async_receive_from(
        asio::buffer(buffer_), sender_, [self, once, done](std::error_code error, std::size_t length) {
          if (once->isSet()) return;
          // An error waits out the window rather than spinning through it.
          if (error || length == 0) return;
          if (!once->trySet()) return;
          // Copied out before `done`, because the next receive overwrites the buffer.
          std::string text(reinterpret_cast<const char*>(self->buffer_.data()), length);
          // Text that is not UTF-8 still counts as an answer, but an empty one: discoverGateway
          // finds no LOCATION in it and goes on listening.
          if (!platform::isValidUtf8(text)) text.clear();
          done(std::make_pair(std::move(text), self->sender_.address().to_string()));
        });
  }

  platform::RunLoop& io_;
  udp::socket socket_;
  udp::endpoint sender_;
  std::array<std::uint8_t, UPnPPortMapper::kMaximumDatagramBytes> buffer_{};
};

}  // namespace

// Any root device may answer this search, not just gateways, which is why discoverGateway goes on
// past answers that lead nowhere. MX lets devices delay their answer by up to 2 seconds, which
// fits inside the 3-second listening window. The blank line at the end closes the request.
std::string UPnPPortMapper::searchRequest() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: upnp:rootdevice\r\n"
         "\r\n";
}

std::optional<platform::Url> UPnPPortMapper::headerValue(std::string_view name, std::string_view text) {
  const std::string prefix = upper(name) + ":";
  std::size_t start = 0;
  // Start may equal the size, which reads one last empty line. When no further line break is
  // found, start becomes size + 2 and the loop ends.
  while (start <= text.size()) {
    auto end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    if (line.size() >= prefix.size() && upper(line.substr(0, prefix.size())) == prefix) {
      // The first matching line decides: if its value does not parse, later lines of the same name
      // are not tried.
      return platform::Url::parse(trimmed(line.substr(prefix.size()), " \t"));
    }
    start = end + 2;
  }
  return std::nullopt;
}

std::optional<UPnPPortMapper::Gateway> UPnPPortMapper::gatewayFromDescription(
    std::string_view description, const platform::Url& location, std::span<const std::string_view> serviceTypes) {
  for (const auto serviceType : serviceTypes) {
    const auto at = description.find(serviceType);
    if (at == std::string_view::npos) continue;
    // The search starts behind the service type, because the description lists other services with
    // control URLs of their own and the first one in the whole text may belong to one of those.
    const auto control = between(description.substr(at + serviceType.size()), "<controlURL>", "</controlURL>");
    if (!control) continue;
    const auto text = trimmed(*control, " \t\r\n");
    std::optional<platform::Url> url;
    // This also lets https through; discoverGateway refuses it afterwards with followable().
    if (text.starts_with("http")) {
      url = platform::Url::parse(text);
    } else if (text.starts_with('/') && !text.contains('?') && !text.contains('#')) {
      // The text replaces LOCATION's whole path; it is not resolved against
      // the description's folder.
      auto replaced = location;
      replaced.query.reset();
      replaced.fragment.reset();
      replaced.path = std::string(text);
      // Parsing the assembled text again checks that the gateway's path makes a valid URL. If it
      // does not, or the text is neither absolute nor rooted at "/", the next service type is
      // tried.
      if (platform::Url::parse(urlText(replaced))) url = std::move(replaced);
    }
    if (url) return Gateway{std::move(*url), std::string(serviceType)};
  }
  return std::nullopt;
}

// An answer without the element, such as a SOAP fault, gives nothing, and so does an empty
// element.
std::optional<std::string> UPnPPortMapper::externalAddressFromAnswer(std::string_view answer) {
  const auto value = between(answer, "<NewExternalIPAddress>", "</NewExternalIPAddress>");
  if (!value) return std::nullopt;
  const auto text = trimmed(*value, " \t");
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string UPnPPortMapper::externalAddressBody(std::string_view serviceType) {
  return fmt::format(
      "{}<s:Body>\n<u:GetExternalIPAddress xmlns:u=\"{}\">\n</u:GetExternalIPAddress>\n</s:Body>\n</s:Envelope>",
      kEnvelopeHead, serviceType);
}

// The empty remote host stands for any sender. The lease is in seconds, so the forwarding runs out
// after an hour unless it is asked for again.
std::string UPnPPortMapper::addPortMappingBody(std::string_view serviceType, std::uint16_t externalPort,
                                               std::uint16_t internalPort, std::string_view internalClient) {
  return fmt::format(
      "{}<s:Body>\n<u:AddPortMapping xmlns:u=\"{}\">\n<NewRemoteHost></NewRemoteHost>\n"
      "<NewExternalPort>{}</NewExternalPort>\n<NewProtocol>UDP</NewProtocol>\n"
      "<NewInternalPort>{}</NewInternalPort>\n<NewInternalClient>{}</NewInternalClient>\n"
      "<NewEnabled>1</NewEnabled>\n<NewPortMappingDescription>QEL P2P Direct</NewPortMappingDescription>\n"
      "<NewLeaseDuration>3600</NewLeaseDuration>\n</u:AddPortMapping>\n</s:Body>\n</s:Envelope>",
      kEnvelopeHead, serviceType, externalPort, internalPort, internalClient);
}

// A gateway identifies a mapping by remote host, external port and protocol, so these three must
// match what addPortMappingBody sent.
std::string UPnPPortMapper::deletePortMappingBody(std::string_view serviceType, std::uint16_t externalPort) {
  return fmt::format(
      "{}<s:Body>\n<u:DeletePortMapping xmlns:u=\"{}\">\n<NewRemoteHost></NewRemoteHost>\n"
      "<NewExternalPort>{}</NewExternalPort>\n<NewProtocol>UDP</NewProtocol>\n"
      "</u:DeletePortMapping>\n</s:Body>\n</s:Envelope>",
      kEnvelopeHead, serviceType, externalPort);
}

std::optional<std::string> UPnPPortMapper::localIPv4Address(const std::vector<platform::InterfaceAddress>& interfaces,
                                                            std::string_view gatewayHost) {
  const auto gateway = ipv4Value(gatewayHost);
  if (!gateway) return std::nullopt;
  // The first match in list order wins when several interfaces share the gateway's subnet.
  for (const auto& entry : interfaces) {
    if (entry.family != AF_INET || !entry.up || entry.loopback) continue;
    if (entry.address == "127.0.0.1" || entry.address.starts_with("169.254.")) continue;
    const auto own = ipv4Value(entry.address);
    if (!own || entry.prefixLength < 0 || entry.prefixLength > 32) continue;
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly. Prefix 20
    // shifts by 12 and gives 0xFFFFF000.
    const std::uint32_t mask = entry.prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - entry.prefixLength);
    if ((*own & mask) == (*gateway & mask)) return entry.address;
  }
  return std::nullopt;
}

// User information is left out. The result must parse again, since removeMapping reads the control
// URL back from this text.
std::string UPnPPortMapper::urlText(const platform::Url& url) {
  std::string host = url.host.value_or("");
  if (host.contains(':')) host = "[" + host + "]";
  std::string text = url.scheme + "://" + host;
  if (url.port) text += ":" + std::to_string(*url.port);
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

asio::awaitable<std::optional<UPnPPortMapper::Mapping>> UPnPPortMapper::tryMapPort(std::uint16_t localPort) {
  const auto log = upnpLog();
  const auto gateway = co_await discoverGateway();
  if (!gateway) {
    log->debug("UPnP: no gateway discovered");
    co_return std::nullopt;
  }
  // Asked before the mapping is added, so a failure here leaves no forwarding behind on the
  // gateway.
  const auto externalIP = co_await getExternalIPAddress(*gateway);
  if (!externalIP) {
    log->debug("UPnP: failed to get external IP");
    co_return std::nullopt;
  }
  // Both sides use the same port number; if the gateway refuses it, no other external port is
  // tried.
  if (!co_await addPortMapping(*gateway, localPort, localPort)) {
    log->debug("UPnP: exact port mapping failed for {}", localPort);
    co_return std::nullopt;
  }
  log->info("UPnP: mapped port {} -> {}:{}", localPort, *externalIP, localPort);
  co_return Mapping{*externalIP, localPort, urlText(gateway->controlURL), gateway->serviceType};
}

// Taken by value, so the coroutine owns the strings across its suspensions. When the stored URL
// does not parse, no request is sent.
asio::awaitable<void> UPnPPortMapper::removeMapping(Mapping mapping) {
  if (const auto controlURL = platform::Url::parse(mapping.controlURL)) {
    co_await soap(*controlURL, mapping.serviceType, "DeletePortMapping",
                  deletePortMappingBody(mapping.serviceType, mapping.externalPort));
  }
  upnpLog()->info("UPnP: removed port mapping {}", mapping.externalPort);
}

asio::awaitable<std::optional<UPnPPortMapper::Gateway>> UPnPPortMapper::discoverGateway() {
  auto search = std::make_shared<SsdpSearch>(env_.io);
  if (!co_await search->send(env_.ssdpHost, env_.ssdpPort)) {
    search->close();
    co_return std::nullopt;
  }
  const auto& clocks = env_.owner.clocks();
  const auto deadline = clocks.monotonicNow() + kListeningWindow;
  std::optional<Gateway> gateway;
  // The deadline is tested between rounds, so it limits when a new wait may begin, not how long a
  // fetch already under way may take.
  while (!gateway && clocks.monotonicNow() < deadline) {
    const auto reply = co_await search->receive(env_.owner, kListeningWindow);
    if (!reply) continue;
    const auto location = headerValue("LOCATION", reply->first);
    if (!location) continue;
    if (!followable(*location, reply->second)) {
      upnpLog()->debug("UPnP: ignored a LOCATION that is not plain http to {}", reply->second);
      continue;
    }
    gateway = co_await fetchGateway(*location);
    // Checked a second time because the description may name an absolute control URL on another
    // host than the one that answered.
    if (gateway && !followable(gateway->controlURL, reply->second)) {
      upnpLog()->debug("UPnP: ignored a control URL that is not plain http to {}", reply->second);
      gateway.reset();
    }
  }
  search->close();
  co_return gateway;
}

asio::awaitable<std::optional<UPnPPortMapper::Gateway>> UPnPPortMapper::fetchGateway(platform::Url location) {
  platform::HttpRequest request{.method = "GET",
                                .url = urlText(location),
                                .headers = {},
                                .body = {},
                                .timeout = kRequestTimeout,
                                .maximumReplyBytes = kMaximumBodyBytes,
                                .allowedSchemes = "http",
                                .bypassProxy = true};
  const auto outcome = co_await env_.http.send(std::move(request));
  if (!outcome || !platform::isValidUtf8(outcome->body)) co_return std::nullopt;
  co_return gatewayFromDescription(outcome->body, location, wanServiceTypes);
}

// The URL and the views are not copied on entry, so they must stay valid until the call is
// finished; the callers await it at once with values that live in their own frames.
asio::awaitable<platform::HttpOutcome> UPnPPortMapper::soap(const platform::Url& controlURL,
                                                            std::string_view serviceType, std::string_view action,
                                                            std::string body) {
  platform::HttpRequest request{
      .method = "POST",
      .url = urlText(controlURL),
      .headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                  {"SOAPAction", fmt::format("\"{}#{}\"", serviceType, action)}},
      .body = std::move(body),
      .timeout = kRequestTimeout,
      .maximumReplyBytes = kMaximumBodyBytes,
      .allowedSchemes = "http",
      .bypassProxy = true};
  co_return co_await env_.http.send(std::move(request));
}

asio::awaitable<std::optional<std::string>> UPnPPortMapper::getExternalIPAddress(const Gateway& gateway) {
  const auto outcome =
      co_await soap(gateway.controlURL, gateway.serviceType, "GetExternalIPAddress", externalAddressBody(gateway.serviceType));
  if (!outcome || !platform::isValidUtf8(outcome->body)) co_return std::nullopt;
  co_return externalAddressFromAnswer(outcome->body);
}

asio::awaitable<bool> UPnPPortMapper::addPortMapping(const Gateway& gateway, std::uint16_t externalPort,
                                                     std::uint16_t internalPort) {
  // Addresses are read at each mapping, so a change of network since the last call is taken into
  // account.
  const auto client =
      localIPv4Address(env_.interfaces.interfaceAddresses(), gateway.controlURL.host.value_or("")).value_or("0.0.0.0");
  const auto outcome = co_await soap(gateway.controlURL, gateway.serviceType, "AddPortMapping",
                                     addPortMappingBody(gateway.serviceType, externalPort, internalPort, client));
  // A missing outcome and every status other than 200 count as a refusal.
  co_return outcome && outcome->status == 200;
}

}  // namespace qel::transport
