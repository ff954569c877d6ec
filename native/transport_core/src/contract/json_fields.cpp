/*
 * Builds the error text for an enumeration spelling that matched nothing, quoting the text read
 * and the accepted spellings.
 */
#include "contract/json_fields.hpp"

namespace qel::native::transport_core::contract {

std::string unknownVariantMessage(std::string_view text, std::span<const std::string_view> spellings) {
  if (spellings.empty()) return fmt::format("unknown variant `{}`, there are no variants", text);
  std::string expected;
  if (spellings.size() == 1) {
    expected = fmt::format("`{}`", spellings[0]);
  } else if (spellings.size() == 2) {
    expected = fmt::format("`{}` or `{}`", spellings[0], spellings[1]);
  } else {
    // Three or more spellings are listed with commas in table order; one stands alone and two are
    // joined by "or".
    expected = "one of ";
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", spellings[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", text, expected);
}

}  // namespace qel::native::transport_core::contract
