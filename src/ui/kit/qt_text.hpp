// Our texts are UTF-8 std::strings and string_views; Qt wants QString. One
// helper for every widget, so file-local copies do not collide when sources
// are compiled together.
#pragma once

#include <QString>

#include <string_view>

namespace qel::ui {

inline QString qtText(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

}  // namespace qel::ui
