#include "common/c_text.hpp"

#include <cstring>

#include "platform/data/utf8_validation.hpp"

namespace qel::native {

std::expected<std::string, NativeError> readCText(const char* text) {
  if (text == nullptr) return std::unexpected(NativeError::make("null string pointer"));
  std::string_view view(text, std::strlen(text));
  if (!platform::isValidUtf8(view)) return std::unexpected(NativeError::make("string is not valid UTF-8"));
  return std::string(view);
}

std::string callbackText(std::string_view text, const char* fallback) {
  if (text.find('\0') != std::string_view::npos) return std::string(fallback == nullptr ? "" : fallback);
  return std::string(text);
}

}  // namespace qel::native
