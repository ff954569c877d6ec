// URLs from the service and from users: the strict parser never crashes,
// and an accepted URL's components, written back in the generic syntax,
// parse to the same components (nothing is decoded, so nothing can change
// on the way round but the letter case already folded).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/url.hpp"

using namespace qel;

namespace {

std::string recomposed(const platform::Url& url) {
  std::string text = url.scheme + ":";
  if (url.host) {
    text += "//";
    if (url.userinfo) text += *url.userinfo + "@";
    // Only an IP literal holds a colon; its brackets were taken off.
    if (url.host->find(':') != std::string::npos) {
      text += "[" + *url.host + "]";
    } else {
      text += *url.host;
    }
    if (url.port) text += ":" + std::to_string(*url.port);
  }
  text += url.path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

}  // namespace

QEL_FUZZ_TARGET(url, data, size) {
  auto url = platform::Url::parse(fuzz::asText(data, size));
  if (!url) return 0;
  (void)url->hasHost();
  // Userinfo and port only ever come with a host.
  fuzz::require(url->host || (!url->userinfo && !url->port));
  auto again = platform::Url::parse(recomposed(*url));
  fuzz::require(again.has_value() && *again == *url);
  return 0;
}
