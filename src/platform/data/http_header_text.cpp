/*
 * Tests whether text may serve as an HTTP token or header value, one byte at a time.
 */
#include "platform/data/http_header_text.hpp"

#include <algorithm>

namespace qel::platform {

bool isHttpToken(std::string_view text) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  // all_of holds for an empty range, so emptiness needs its own test.
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool isSafeHttpHeaderValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

}  // namespace qel::platform
