#include "platform/data/sorted_json_writer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/double_text.hpp"
#include "platform/data/json_string_escape.hpp"
#include "platform/data/utf8_validation.hpp"

namespace qel::platform {

namespace {

// Deeper than anything we write; the reader refuses deeper received text, and
// the bound keeps the recursion small whatever value a caller hands over.
constexpr int kMaxDepth = 512;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The next code point of `text` from `at`, folded to its case-free form; a
// byte that starts no valid sequence stands for itself.
UChar32 nextFolded(std::string_view text, std::size_t& at) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  if (c < 0) {
    c = bytes[at];
    index = static_cast<std::int32_t>(at) + 1;
  }
  at = static_cast<std::size_t>(index);
  return u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

// <0, 0, >0 as `a` sorts before, with, after `b`, ignoring case and reading
// digit runs as numbers (leading zeros do not count).
int naturalCompare(std::string_view a, std::string_view b) {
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
    const UChar32 ca = nextFolded(a, i);
    const UChar32 cb = nextFolded(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool appendString(std::string& out, std::string_view text) {
  if (!isValidUtf8(text)) return false;
  appendJsonString(out, text, JsonSlash::escaped);
  return true;
}

bool appendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  std::string text = doubleText(value);
  // "-0" would read back as the integer 0 and lose its sign; "-0.0" keeps
  // a written value stable through any number of round trips.
  if (text.ends_with(".0") && text != "-0.0") text.resize(text.size() - 2);
  out += text;
  return true;
}

// Where the writer stands: the options and the nesting depth, which is also
// the indentation level.
struct Writer {
  std::string& out;
  JsonKeyOrder order;
  JsonLayout layout;

  bool append(const Json& value, int depth);

  // Between the opening bracket and the first item, and between items.
  void breakLine(int depth) {
    if (layout == JsonLayout::compact) return;
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  // Before the closing bracket; an empty container keeps a blank line.
  void closeLine(int depth, bool empty) {
    if (layout == JsonLayout::compact) return;
    if (empty) out += '\n';
    breakLine(depth);
  }
  bool appendObject(const Json& value, int depth);
  bool appendArray(const Json& value, int depth);
};

bool Writer::appendObject(const Json& value, int depth) {
  // nlohmann keeps members in byte order of their names already.
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(value.size());
  for (const auto& [key, member] : value.items()) members.emplace_back(&key, &member);
  if (order == JsonKeyOrder::natural)
    std::ranges::stable_sort(members,
                             [](const auto& a, const auto& b) { return naturalJsonKeyLess(*a.first, *b.first); });
  out += '{';
  bool first = true;
  for (const auto& [key, member] : members) {
    if (!first) out += ',';
    first = false;
    breakLine(depth + 1);
    if (!appendString(out, *key)) return false;
    out += layout == JsonLayout::compact ? ":" : " : ";
    if (!append(*member, depth + 1)) return false;
  }
  closeLine(depth, members.empty());
  out += '}';
  return true;
}

bool Writer::appendArray(const Json& value, int depth) {
  out += '[';
  bool first = true;
  for (const Json& element : value) {
    if (!first) out += ',';
    first = false;
    breakLine(depth + 1);
    if (!append(element, depth + 1)) return false;
  }
  closeLine(depth, value.empty());
  out += ']';
  return true;
}

bool Writer::append(const Json& value, int depth) {
  if (depth > kMaxDepth) return false;
  using Type = Json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return true;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Type::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Type::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Type::number_float: return appendDouble(out, value.get<double>());
    case Type::string: return appendString(out, value.get_ref<const std::string&>());
    case Type::array: return appendArray(value, depth);
    case Type::object: return appendObject(value, depth);
    case Type::binary:
    case Type::discarded: return false;
  }
  return false;
}

}  // namespace

bool naturalJsonKeyLess(std::string_view a, std::string_view b) {
  if (const int c = naturalCompare(a, b); c != 0) return c < 0;
  return a < b;  // UTF-8 byte order is code-point order
}

std::optional<std::string> writeSortedJson(const Json& value, JsonKeyOrder order, JsonLayout layout) {
  std::string out;
  if (!Writer{out, order, layout}.append(value, 0)) return std::nullopt;
  return out;
}

}  // namespace qel::platform
