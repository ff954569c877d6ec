// One HTTP exchange: a request in; a reply (status, headers, body), a
// transport error, or a reply that was no HTTP reply at all. The service
// client speaks HTTPS through it; the UPnP port mapper plain HTTP to the
// local gateway.
//
// send() resumes on the awaiting coroutine's executor. Cancelling the
// awaiting task aborts the transfer: send() then throws asio's
// operation_aborted (as std::system_error) and no reply is delivered.
//
// Nothing here logs a URL, a header or a body: room keys travel in URLs,
// passwords and secrets in bodies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace qel::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  std::chrono::seconds timeout{60};
  // A smaller limit on the reply body than the transport's own (0: the
  // transport's); a longer body ends the transfer with replyTooLarge.
  std::size_t maximumReplyBytes = 0;
  // The URL schemes the transfer may use, comma-separated ("https",
  // "http"). Anything else ends with an HttpTransportError before a byte
  // is sent.
  std::string allowedSchemes = "https";
  // Straight to the URL's host, whatever proxy the environment names: a
  // gateway on the local network is never reached through a proxy.
  bool bypassProxy = false;
  // When set, a transfer that receives no byte for this long ends as timed
  // out, however much of the total time is left.
  std::optional<std::chrono::seconds> idleTimeout = std::nullopt;
  // When set, a body longer than maximumReplyBytes is no error: the transfer
  // stops at the limit and the reply is delivered with the first
  // maximumReplyBytes bytes, marked bodyCut. For callers that refuse an
  // oversized body by its length anyway and need not download the rest.
  bool deliverCutReply = false;
};

struct HttpReply {
  // Absent when what came back was no HTTP reply.
  std::optional<std::int64_t> status;
  HttpHeaders headers;
  std::string body;
  // The body stopped at the request's maximumReplyBytes (deliverCutReply).
  bool bodyCut = false;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  // The status, or -1 for a reply that was no HTTP reply.
  std::int64_t statusOrMinusOne() const { return status.value_or(-1); }
};

// A failure below HTTP: no reply at all.
struct HttpTransportError {
  int curlCode = 0;     // libcurl's result code (0 when it was not libcurl's)
  int systemErrno = 0;  // the system error behind it, when libcurl knows one
  bool timedOut = false;
  std::string reason;          // libcurl's own text for the code; never a URL or a body
  bool replyTooLarge = false;  // the body went past the limit, and was cut off

  std::string description() const;
};

using HttpOutcome = std::expected<HttpReply, HttpTransportError>;

// Why the request must not be sent, or none. The method and every header
// name must be HTTP tokens and no header value may hold a control
// character: a line break would end the header early and let the rest of
// the value (a token from the service, say) add headers of its own. Every
// client checks before it hands a request over; the error never holds a
// value.
std::optional<HttpTransportError> unsendableRequest(const HttpRequest& request);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual asio::awaitable<HttpOutcome> send(HttpRequest request) = 0;
};

}  // namespace qel::platform
