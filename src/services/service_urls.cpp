#include "services/service_urls.hpp"

#include <fmt/format.h>

#include "platform/data/url.hpp"

namespace qel::services {

namespace {

bool staysAsWritten(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                  // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*':  // sub-delims
    case '+': case ',': case ';': case '=':
    case ':': case '@':
      return true;
    default:
      return false;
  }
}

std::string authorityOf(const platform::Url& url) {
  std::string authority;
  if (url.userinfo) authority += *url.userinfo + "@";
  const std::string& host = *url.host;
  authority += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (url.port) authority += fmt::format(":{}", *url.port);
  return authority;
}

}  // namespace

std::string percentEncodedPathComponent(std::string_view component) {
  std::string encoded;
  encoded.reserve(component.size());
  for (const char c : component) {
    if (staysAsWritten(c)) {
      encoded += c;
    } else {
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

std::optional<std::string> roomLookupURL(std::string_view baseURL, std::string_view roomKey, bool liveSession) {
  if (roomKey == "." || roomKey == "..") return std::nullopt;
  const auto base = platform::Url::parse(baseURL);
  if (!base || !base->hasHost()) return std::nullopt;
  std::string path = base->path;
  if (!path.ends_with('/')) path += '/';
  path += "api/v1/public/rooms/" + percentEncodedPathComponent(roomKey);
  if (liveSession) path += "/session";
  std::string url = base->scheme + "://" + authorityOf(*base) + path;
  if (liveSession) {
    url += base->query ? "?" + *base->query + "&live_only=true" : "?live_only=true";
  } else if (base->query) {
    url += "?" + *base->query;
  }
  return url;
}

std::optional<std::string> endpointURL(std::string_view baseURL, std::string_view path) {
  std::string url = std::string(baseURL) + std::string(path);
  const auto parsed = platform::Url::parse(url);
  if (!parsed || !parsed->hasHost()) return std::nullopt;
  return url;
}

}  // namespace qel::services
