#include "service/service_https_server.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qel::service {
namespace {

// Request bodies of this service are a few hundred bytes.
constexpr std::size_t kMaximumBodyBytes = 1u << 20;
// Each open connection holds a worker while it is kept alive, and each
// delayed reply one while it waits: room for a test's worth of both.
constexpr std::size_t kWorkerThreads = 16;

// Headers the library adds to a request itself; they were never sent.
bool addedByLibrary(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

struct PemIdentity {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  ~PemIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

std::expected<void, std::string> readIdentity(const ServiceHttpsOptions& options, PemIdentity& identity) {
  BIO* certificateBio = BIO_new_mem_buf(options.certificatePem.data(), static_cast<int>(options.certificatePem.size()));
  if (certificateBio != nullptr) {
    identity.certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    BIO_free(certificateBio);
  }
  if (identity.certificate == nullptr) return std::unexpected("the certificate is not a PEM certificate");
  BIO* keyBio = BIO_new_mem_buf(options.privateKeyPem.data(), static_cast<int>(options.privateKeyPem.size()));
  if (keyBio != nullptr) {
    identity.key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
  }
  if (identity.key == nullptr) return std::unexpected("the key is not a PEM private key");
  if (X509_check_private_key(identity.certificate, identity.key) != 1) {
    return std::unexpected("the key does not belong to the certificate");
  }
  return {};
}

}  // namespace

struct ServiceHttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  Handler handler;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  std::uint16_t port = 0;

  std::mutex mutex;  // guards stopping
  std::condition_variable wake;
  bool stopping = false;

  // Waits out a reply's delay; false when the server stops meanwhile.
  bool waitFor(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, delay, [&] { return stopping; });
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    ServiceRequest serviceRequest{
        .method = request.method, .target = request.target, .headers = {}, .body = request.body};
    for (const auto& [name, value] : request.headers) {
      if (!addedByLibrary(name)) serviceRequest.headers.emplace_back(name, value);
    }
    const ServiceReply reply = handler(serviceRequest);
    const bool waited = reply.delay.count() <= 0 || waitFor(reply.delay);
    if (reply.closeWithoutReply || !waited) {
      // Ends the connection under the library's feet: its write of the
      // response fails and it closes the socket, so the client reads the
      // end of the stream where a reply should be.
      if (request.ssl != nullptr) ::shutdown(SSL_get_fd(request.ssl), SHUT_RDWR);
      response.status = 500;
      return;
    }
    response.status = reply.status;
    std::string contentType = "application/json";
    for (const auto& [name, value] : reply.headers) {
      if (name == "Content-Type") {
        contentType = value;
      } else {
        response.set_header(name, value);
      }
    }
    response.set_content(reply.body, contentType);
  }
};

ServiceHttpsServer::ServiceHttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<ServiceHttpsServer>, std::string> ServiceHttpsServer::start(
    const ServiceHttpsOptions& options, Handler handler) {
  PemIdentity identity;
  if (auto read = readIdentity(options, identity); !read) return std::unexpected(read.error());

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  // The server takes its own references to the certificate and key.
  impl->server = std::make_unique<httplib::SSLServer>(identity.certificate, identity.key);
  if (!impl->server->is_valid()) return std::unexpected("cannot set up TLS with this certificate and key");
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  impl->server->set_payload_max_length(kMaximumBodyBytes);
  impl->server->set_read_timeout(std::chrono::seconds(10));
  impl->server->set_write_timeout(std::chrono::seconds(10));
  // A reply goes out as two writes (head, then body); with Nagle's
  // algorithm the body waits for the client's delayed acknowledgement of
  // the head, some 40 ms on every request.
  impl->server->set_tcp_nodelay(true);
  Impl* raw = impl.get();
  const auto route = [raw](const httplib::Request& request, httplib::Response& response) {
    raw->serve(request, response);
  };
  impl->server->Get(".*", route);
  impl->server->Post(".*", route);
  impl->server->Put(".*", route);
  impl->server->Patch(".*", route);
  impl->server->Delete(".*", route);
  // A handler that throws answers 500 rather than ending the program.
  impl->server->set_exception_handler(
      [](const httplib::Request&, httplib::Response& response, std::exception_ptr) { response.status = 500; });

  if (options.port == 0) {
    const int port = impl->server->bind_to_any_port(options.listenAddress);
    if (port <= 0) return std::unexpected("cannot listen on " + options.listenAddress);
    impl->port = static_cast<std::uint16_t>(port);
  } else {
    if (!impl->server->bind_to_port(options.listenAddress, options.port)) {
      return std::unexpected("cannot listen on " + options.listenAddress + " port " + std::to_string(options.port));
    }
    impl->port = options.port;
  }
  impl->thread = std::thread([raw] {
    raw->server->listen_after_bind();
    raw->listenEnded = true;
  });
  return std::unique_ptr<ServiceHttpsServer>(new ServiceHttpsServer(std::move(impl)));
}

void ServiceHttpsServer::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // stop() before the listening thread has entered its loop would be lost:
  // wait until it runs.
  while (!impl_->server->is_running() && !impl_->listenEnded) std::this_thread::yield();
  impl_->server->stop();
  impl_->thread.join();
}

ServiceHttpsServer::~ServiceHttpsServer() { stop(); }

std::uint16_t ServiceHttpsServer::port() const { return impl_->port; }

}  // namespace qel::service
