#include "platform/http/http_transport.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/data/http_header_text.hpp"

namespace qel::platform {

namespace {
bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}
}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpTransportError::description() const {
  if (systemErrno != 0) return fmt::format("HTTP transfer failed ({}; errno {})", reason, systemErrno);
  return fmt::format("HTTP transfer failed ({})", reason);
}

std::optional<HttpTransportError> unsendableRequest(const HttpRequest& request) {
  if (!platform::isHttpToken(request.method)) {
    return HttpTransportError{.reason = "the request method is no HTTP token"};
  }
  for (const auto& [name, value] : request.headers) {
    if (!platform::isHttpToken(name)) return HttpTransportError{.reason = "a request header name is no HTTP token"};
    if (!platform::isSafeHttpHeaderValue(value)) {
      return HttpTransportError{.reason = "the value of request header " + name + " holds a control character"};
    }
  }
  return std::nullopt;
}

}  // namespace qel::platform
