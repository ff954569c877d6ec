#include "core/sorted_json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/data/utf8_validation.hpp"

namespace qel::core {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// <0, 0, >0 as `a` sorts before, with, after `b`, ignoring case and reading
// digit runs as numbers (leading zeros do not count).
int naturalKeyCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (isAsciiDigit(a[i]) && isAsciiDigit(b[j])) {
      std::size_t endA = i;
      std::size_t endB = j;
      while (endA < a.size() && isAsciiDigit(a[endA])) ++endA;
      while (endB < b.size() && isAsciiDigit(b[endB])) ++endB;
      auto runA = a.substr(i, endA - i);
      auto runB = b.substr(j, endB - j);
      while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
      while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
      if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
      if (const int c = runA.compare(runB); c != 0) return c;
      i = endA;
      j = endB;
      continue;
    }
    const auto ca = static_cast<unsigned char>(asciiLower(a[i]));
    const auto cb = static_cast<unsigned char>(asciiLower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

void appendSortedJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool appendSortedJson(std::string& out, const platform::Json& value) {
  switch (value.type()) {
    case platform::Json::value_t::object: {
      std::vector<const std::string*> names;
      names.reserve(value.size());
      for (const auto& [name, member] : value.items()) names.push_back(&name);
      std::ranges::sort(names, [](const std::string* a, const std::string* b) { return sortedJsonKeyLess(*a, *b); });
      out += '{';
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        if (!platform::isValidUtf8(*names[i])) return false;
        appendSortedJsonString(out, *names[i]);
        out += ':';
        if (!appendSortedJson(out, value.at(*names[i]))) return false;
      }
      out += '}';
      return true;
    }
    case platform::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!appendSortedJson(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case platform::Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!platform::isValidUtf8(text)) return false;
      appendSortedJsonString(out, text);
      return true;
    }
    case platform::Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) return false;
      out += value.dump();
      return true;
    default: out += value.dump(); return true;
  }
}

}  // namespace

bool sortedJsonKeyLess(std::string_view a, std::string_view b) {
  if (const int c = naturalKeyCompare(a, b); c != 0) return c < 0;
  return a < b;
}

std::optional<std::string> writeSortedJson(const platform::Json& value) {
  std::string out;
  if (!appendSortedJson(out, value)) return std::nullopt;
  return out;
}

}  // namespace qel::core
