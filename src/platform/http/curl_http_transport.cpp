#include "platform/http/curl_http_transport.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "platform/data/http_header_text.hpp"
#include "platform/network/outbound_guard.hpp"
#include "platform/runtime/async_completion.hpp"

namespace qel::platform {

namespace {

// The development and test trust anchors: the same setting the QUIC layer
// reads, so one file serves both.
constexpr const char* kExtraTrustAnchorsVariable = "QEL_QUIC_EXTRA_TRUST_ANCHORS";

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimHeaderText(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// One request in flight; owned by the worker from submission to completion.
struct CurlTransfer {
  std::uint64_t id = 0;
  HttpRequest request;
  std::string anchorsPath;
  Completer<HttpOutcome> done;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  HttpReply reply;
  bool bodyTooLarge = false;

  // The worker's socket callbacks and their data.
  curl_opensocket_callback openSocket = nullptr;
  curl_closesocket_callback closeSocket = nullptr;
  void* sockets = nullptr;

  CurlTransfer(std::uint64_t transferId, HttpRequest r, std::string anchors, Completer<HttpOutcome> d)
      : id(transferId), request(std::move(r)), anchorsPath(std::move(anchors)), done(std::move(d)) {}
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
  ~CurlTransfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  std::size_t maximumReplyBytes() const {
    const std::size_t own = CurlHttpTransport::kMaximumReplyBytes;
    return request.maximumReplyBytes == 0 ? own : std::min(request.maximumReplyBytes, own);
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t bytes = size * count;
    const std::size_t limit = self->maximumReplyBytes();
    if (self->reply.body.size() + bytes > limit) {
      // Keep what fits when the caller takes a cut reply: it is all it reads.
      if (self->request.deliverCutReply) self->reply.body.append(data, limit - self->reply.body.size());
      self->bodyTooLarge = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    self->reply.body.append(data, bytes);
    return bytes;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx reply): its headers start afresh.
      self->reply.headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      self->reply.headers.emplace_back(std::string(trimHeaderText(line.substr(0, colon))),
                                       std::string(trimHeaderText(line.substr(colon + 1))));
    }
    return bytes;
  }

  bool configure() {
    easy = curl_easy_init();
    if (easy == nullptr) return false;
    for (const auto& [name, value] : request.headers) {
      headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    }
    // Only the request's own headers: no "Accept" or "Expect" of curl's.
    headerList = curl_slist_append(headerList, "Accept:");
    headerList = curl_slist_append(headerList, "Expect:");
    const long timeoutMs = static_cast<long>(std::clamp<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count(), 1, 24 * 3600 * 1000));
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.allowedSchemes.c_str()) == CURLE_OK;
    if (request.bypassProxy) ok &= curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, sockets) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, sockets) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!anchorsPath.empty()) ok &= curl_easy_setopt(easy, CURLOPT_CAINFO, anchorsPath.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
    if (request.idleTimeout) {
      // Below one byte a second for the whole idle time: nothing came.
      const long idleSeconds = static_cast<long>(std::clamp<std::int64_t>(request.idleTimeout->count(), 1, 24 * 3600));
      ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
      ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds) == CURLE_OK;
    }
    ok &= curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK;
    ok &= curl_easy_setopt(easy, CURLOPT_PRIVATE, this) == CURLE_OK;
    if (request.method == "GET") {
      ok &= curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
      ok &= curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
      ok &= curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ==
            CURLE_OK;
      ok &= curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
      if (request.method != "POST") {
        ok &= curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
      }
    }
    return ok;
  }

  HttpOutcome outcome(CURLcode code) {
    const bool cutOnRequest = bodyTooLarge && request.deliverCutReply && code == CURLE_WRITE_ERROR;
    if (code != CURLE_OK && !cutOnRequest) {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      HttpTransportError error{static_cast<int>(code), static_cast<int>(osErrno), code == CURLE_OPERATION_TIMEDOUT,
                               bodyTooLarge ? "reply body too large" : curl_easy_strerror(code), bodyTooLarge};
      return std::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    reply.bodyCut = cutOnRequest;
    return std::move(reply);
  }
};

struct CurlHttpTransport::Worker {
  Worker() : multi((initialiseCurlOnce(), makeMulti())) {}
  ~Worker() {
    transfers.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  static CURLM* makeMulti() {
    CURLM* made = curl_multi_init();
    // A transport talks to one service (or one gateway): one idle connection
    // is kept for the next request; those opened for overlapping requests
    // close when done instead of staying open in the cache.
    if (made != nullptr) curl_multi_setopt(made, CURLMOPT_MAXCONNECTS, 1L);
    return made;
  }

  // Opens each connection's socket itself so that the outbound guard sees
  // the destination before anything is sent, and so that the worker knows
  // the sockets of the connections curl keeps between transfers.
  static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    const int socket = ::socket(address->family, address->socktype, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    if (checkOutboundDestination(socket, &address->addr, address->addrlen)) {
      ::close(socket);
      return CURL_SOCKET_BAD;
    }
    static_cast<Worker*>(user)->openSockets.insert(socket);
    return socket;
  }

  static int closeSocket(void* user, curl_socket_t socket) {
    static_cast<Worker*>(user)->openSockets.erase(socket);
    return ::close(socket);
  }

  std::uint64_t submit(HttpRequest request, Completer<HttpOutcome> done) {
    const char* anchors = std::getenv(kExtraTrustAnchorsVariable);
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(mutex);
      id = ++lastId;
      incoming.push_back(
          std::make_unique<CurlTransfer>(id, std::move(request), anchors != nullptr ? anchors : "", std::move(done)));
      curl_multi_wakeup(multi);
    }
    return id;
  }

  void cancel(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    cancelled.push_back(id);
    curl_multi_wakeup(multi);
  }

  void stop() {
    stopping = true;
    const std::lock_guard lock(mutex);
    curl_multi_wakeup(multi);
  }

  void run() {
    while (!stopping) {
      takeCommands();
      int running = 0;
      curl_multi_perform(multi, &running);
      finishCompleted();
      waitForWork();
    }
  }

  // Waits for curl's sockets, a command, or the peer of a kept connection.
  // curl looks at a connection it keeps only when a later request might
  // reuse it, so one the service closed (its idle time-out, a restart)
  // would stay half-closed, its socket held, until the next request. A
  // kept connection has nothing to read unless its peer closed it or broke
  // the protocol; whatever else may come on one (an HTTP/2 server's ping)
  // costs no more than a new connection for the next request.
  void waitForWork() {
    std::vector<curl_waitfd> kept;
    if (transfers.empty())
      for (const auto socket : openSockets) kept.push_back({.fd = socket, .events = CURL_WAIT_POLLIN, .revents = 0});
    curl_multi_poll(multi, kept.data(), static_cast<unsigned>(kept.size()), 1000, nullptr);
    if (!kept.empty() && anyReadableOrClosed(kept)) dropKeptConnections();
  }

  // curl reports readability only; a reset or hang-up shows here as well.
  static bool anyReadableOrClosed(const std::vector<curl_waitfd>& sockets) {
    std::vector<pollfd> polled;
    for (const auto& socket : sockets) polled.push_back({.fd = socket.fd, .events = POLLIN, .revents = 0});
    return ::poll(polled.data(), polled.size(), 0) > 0;
  }

  // curl closes the connections it keeps only with their multi handle; no
  // transfer is running, so a new handle loses nothing.
  void dropKeptConnections() {
    CURLM* replaced = makeMulti();
    if (replaced == nullptr) return;
    {
      const std::lock_guard lock(mutex);
      std::swap(multi, replaced);
    }
    curl_multi_cleanup(replaced);
  }

  void takeCommands() {
    std::deque<std::unique_ptr<CurlTransfer>> added;
    std::vector<std::uint64_t> removed;
    {
      const std::lock_guard lock(mutex);
      added.swap(incoming);
      removed.swap(cancelled);
    }
    for (auto& transfer : added) {
      transfer->openSocket = &Worker::openSocket;
      transfer->closeSocket = &Worker::closeSocket;
      transfer->sockets = this;
      if (!transfer->configure()) {
        transfer->done(std::unexpected(HttpTransportError{CURLE_FAILED_INIT, 0, false, "transfer set-up failed"}));
        continue;
      }
      curl_multi_add_handle(multi, transfer->easy);
      const auto id = transfer->id;
      transfers.emplace(id, std::move(transfer));
    }
    for (const auto id : removed) {
      const auto it = transfers.find(id);
      if (it == transfers.end()) continue;
      curl_multi_remove_handle(multi, it->second->easy);
      transfers.erase(it);  // its waiter has already ended with operation_aborted
    }
  }

  void finishCompleted() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CurlTransfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi, message->easy_handle);
      const auto it = transfers.find(transfer->id);
      if (it == transfers.end()) continue;
      auto owned = std::move(it->second);
      transfers.erase(it);
      owned->done(owned->outcome(code));
    }
  }

  // Replaced only by the worker, under mutex: other threads wake it under
  // mutex.
  CURLM* multi;
  std::atomic<bool> stopping{false};
  std::thread thread;

  std::mutex mutex;
  // Guarded by mutex.
  std::uint64_t lastId = 0;
  std::deque<std::unique_ptr<CurlTransfer>> incoming;
  std::vector<std::uint64_t> cancelled;

  // Worker thread only.
  std::map<std::uint64_t, std::unique_ptr<CurlTransfer>> transfers;
  // Every socket curl opened through openSocket and has not closed: with no
  // transfer running, the connections it keeps.
  std::set<curl_socket_t> openSockets;
};

CurlHttpTransport::CurlHttpTransport() : worker_(std::make_shared<Worker>()) {
  worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

CurlHttpTransport::~CurlHttpTransport() {
  worker_->stop();
  if (worker_->thread.joinable()) worker_->thread.join();
}

asio::awaitable<HttpOutcome> CurlHttpTransport::send(HttpRequest request) {
  if (auto refusal = unsendableRequest(request)) co_return std::unexpected(std::move(*refusal));
  std::weak_ptr<Worker> weak = worker_;
  auto operation = awaitCompletion<HttpOutcome>(
      [weak, request = std::move(request)](Completer<HttpOutcome> done) mutable -> CompletionCleanup {
        const auto worker = weak.lock();
        if (!worker) return {};
        const auto id = worker->submit(std::move(request), std::move(done));
        return [weak, id] {
          if (const auto alive = weak.lock()) alive->cancel(id);
        };
      });
  co_return co_await std::move(operation);
}

}  // namespace qel::platform
