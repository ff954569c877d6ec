// The local service's HTTPS listener: cpp-httplib's TLS server on its own
// thread pool, handing every request (whatever its method and path) to one
// handler and playing the reply it gets, delays and closes without reply
// included. The library stays inside this file's .cpp.
//
// Threads: requests are handled on the library's worker threads, several at
// once; the handler must be safe for that. start/stop from one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "service/service_core.hpp"

namespace qel::service {

struct ServiceHttpsOptions {
  std::string listenAddress = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string certificatePem;
  std::string privateKeyPem;
};

class ServiceHttpsServer {
 public:
  using Handler = std::function<ServiceReply(const ServiceRequest&)>;

  // Listening when it returns.
  static std::expected<std::unique_ptr<ServiceHttpsServer>, std::string> start(const ServiceHttpsOptions& options,
                                                                               Handler handler);
  // Stops listening, cuts delayed replies short (their connections close
  // without a reply) and waits for the workers. Idempotent.
  void stop();
  ~ServiceHttpsServer();

  std::uint16_t port() const;

  struct Impl;

 private:
  explicit ServiceHttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::service
