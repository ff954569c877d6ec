// A gateway (UPnP IGD) for tests: an SSDP responder that answers each search
// with a scripted LOCATION, and an HTTP server (cpp-httplib) serving the
// device description and the control URL, recording every request and
// answering with scripted statuses and external address.
//
//   FakeIgd igd;                         // 127.0.0.1, ports of the system's choosing
//   environment.ssdpPort = igd.ssdpPort();
//   ... mapper.tryMapPort(4242) ...
//   igd.requests();                      // what reached the HTTP server
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qel::test_support {

// A description naming one WANIPConnection:1 service with that control URL.
inline std::string fakeIgdDescription(const std::string& controlURL) {
  return "<?xml version=\"1.0\"?>\n<root><device><serviceList><service>\n"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>\n"
         "<controlURL>" + controlURL + "</controlURL>\n</service></serviceList></device></root>\n";
}

// FakeIgd moves its own copy into place and never alters it afterwards, so whatever a test wants
// changed must be set before construction.
struct FakeIgdScript {
  // The SSDP answer's LOCATION line, given the HTTP port; empty: no answer.
  std::function<std::string(std::uint16_t httpPort)> locationLine = [](std::uint16_t port) {
    return "LOCATION: http://127.0.0.1:" + std::to_string(port) + "/rootDesc.xml";
  };
  // The path must match the POST route registered in FakeIgd's constructor; control requests to
  // another path reach no handler and are not recorded.
  std::string description = fakeIgdDescription("/ctl/IPConn");
  std::string externalAddress = "203.0.113.7";
  int externalAddressStatus = 200;
  int addPortMappingStatus = 200;
};

// The HTTP handlers and the SSDP loop run on threads of their own and capture `this`, so the
// object cannot be copied. They read script_ without a lock because nothing writes it after
// construction, while searches_ and requests_ grow during the run and are guarded by mutex_.
class FakeIgd {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string contentType;
    std::string soapAction;
    std::string body;
  };

  using Script = FakeIgdScript;

  static std::string defaultDescription(const std::string& controlURL) { return fakeIgdDescription(controlURL); }

  // The HTTP side comes up first because each SSDP answer hands httpPort_ to locationLine.
  explicit FakeIgd(Script script = {}, const std::string& address = "127.0.0.1") : script_(std::move(script)) {
    server_.Get("/rootDesc.xml", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_content(script_.description, "text/xml");
    });
    // A client that follows the redirect leaves two records, /redirect.xml and then /rootDesc.xml.
    server_.Get("/redirect.xml", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.set_redirect("/rootDesc.xml");
    });
    server_.Post("/ctl/IPConn", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      // Matching from the '#' on ignores the service type and any quotes around the header value.
      const auto action = request.get_header_value("SOAPAction");
      if (action.find("#GetExternalIPAddress") != std::string::npos) {
        // The address body is sent whatever the status, so a scripted 500 still carries an
        // address.
        response.status = script_.externalAddressStatus;
        response.set_content("<?xml version=\"1.0\"?>\n<s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
                             "<NewExternalIPAddress>" + script_.externalAddress +
                                 "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>",
                             "text/xml");
      } else if (action.find("#AddPortMapping") != std::string::npos) {
        // Only the status is scripted; this reply gets no SOAP body.
        response.status = script_.addPortMappingStatus;
      }
    });
    // One request a connection: a kept-alive idle client would hold stop() up.
    server_.set_keep_alive_max_count(1);
    httpPort_ = static_cast<std::uint16_t>(server_.bind_to_any_port(address));
    if (httpPort_ == 0) throw std::runtime_error("no HTTP port");
    httpThread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ssdpSocket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the system picks one, and getsockname() reads it back below.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(ssdpSocket_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("no bind");
    socklen_t length = sizeof at;
    ::getsockname(ssdpSocket_, reinterpret_cast<sockaddr*>(&at), &length);
    ssdpPort_ = ntohs(at.sin_port);
    ssdpThread_ = std::thread([this] { answerSearches(); });
  }

  ~FakeIgd() {
    // The SSDP thread notices the flag after at most one poll timeout when idle. It is joined
    // before its socket is closed, so it never polls a closed descriptor. The HTTP thread returns
    // from listening only after stop(), hence stop() before its join.
    stopping_ = true;
    ssdpThread_.join();
    ::close(ssdpSocket_);
    server_.stop();
    httpThread_.join();
  }

  FakeIgd(const FakeIgd&) = delete;
  FakeIgd& operator=(const FakeIgd&) = delete;

  std::uint16_t ssdpPort() const { return ssdpPort_; }
  std::uint16_t httpPort() const { return httpPort_; }
  // Searches left unanswered because of an empty location line show up in searches() but not in
  // this count.
  int searchesAnswered() const { return answered_.load(); }

  std::vector<std::string> searches() const {
    const std::lock_guard lock(mutex_);
    return searches_;
  }
  // Returns a copy, so the caller can walk it while handlers keep appending.
  std::vector<Request> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handlers call this before filling in the response, so a client that has its reply will find
  // its request in requests(). A missing header is stored as an empty string.
  void record(const httplib::Request& request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.get_header_value("Content-Type"),
                         request.get_header_value("SOAPAction"), request.body});
  }

  // Any non-empty datagram counts as a search, as its text is not checked. No multicast group is
  // joined, so clients must send to ssdpPort() directly.
  void answerSearches() {
    while (!stopping_) {
      pollfd entry{ssdpSocket_, POLLIN, 0};
      // Timeouts and errors both go back to test stopping_; the 20 ms limit keeps destruction
      // prompt.
      if (::poll(&entry, 1, 20) <= 0) continue;
      char datagram[4096];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      const auto length =
          ::recvfrom(ssdpSocket_, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (length <= 0) continue;
      {
        const std::lock_guard lock(mutex_);
        searches_.emplace_back(datagram, static_cast<std::size_t>(length));
      }
      // Called once per search on the SSDP thread, outside the lock, so a stateful function can
      // vary its answers.
      const auto location = script_.locationLine(httpPort_);
      if (location.empty()) continue;
      const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n" + location +
                                 "\r\nSERVER: test/1.0 UPnP/1.1 test/1.0\r\n\r\n";
      ::sendto(ssdpSocket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      // Raised after sending, so a client may hold the answer a moment before the count shows it.
      ++answered_;
    }
  }

  Script script_;
  httplib::Server server_;
  std::uint16_t httpPort_ = 0;
  std::thread httpThread_;
  int ssdpSocket_ = -1;
  std::uint16_t ssdpPort_ = 0;
  std::thread ssdpThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  // Mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> searches_;
  std::vector<Request> requests_;
};

}  // namespace qel::test_support
