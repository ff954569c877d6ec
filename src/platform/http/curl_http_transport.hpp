// HttpTransport over libcurl (GnuTLS): one worker thread drives a curl multi
// handle for every transfer of this transport; each completion is posted to
// the executor of the coroutine that awaits it.
//
// Every transfer: the request's allowed schemes only (HTTPS unless it says
// otherwise), peer and host verification always on, trust in
// the system store plus the PEM file named by QEL_QUIC_EXTRA_TRUST_ANCHORS
// (the same development and test anchors the QUIC layer trusts), the
// request's own time-out, no redirects, no cache, the path sent as written
// (no dot-segment removal), reply bodies limited to kMaximumReplyBytes (or
// the request's smaller maximumReplyBytes). Each connection's socket asks
// the process's outbound guard (platform/network) before it connects: a
// refused destination ends the transfer as a connection failure.
// Cancelling the awaiting task removes the transfer from the multi handle.
// One idle connection is kept for the next request, and let go as soon as
// its peer closes it.
// A request whose method or a header name is no HTTP token, or a header
// value holding a control character (a line break would add headers of its
// own), ends with an HttpTransportError (curlCode 0) before anything is sent.
//
// Threads: send() from any coroutine; the transport may be destroyed from any
// thread but its worker's (it joins the worker; transfers still running then
// end with operation_aborted for their waiters).
#pragma once

#include <cstddef>
#include <memory>

#include "platform/http/http_transport.hpp"

namespace qel::platform {

class CurlHttpTransport final : public HttpTransport {
 public:
  static constexpr std::size_t kMaximumReplyBytes = 8u << 20;

  CurlHttpTransport();
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  asio::awaitable<HttpOutcome> send(HttpRequest request) override;

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
};

}  // namespace qel::platform
