// The member readers of strict JSON reading (see json.hpp): required and
// optional members with alternative spellings, arrays, and
// JsonObjectReader, which reads an object's members in turn and keeps the
// first error. Brings nlohmann_json's full header.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"

namespace qel::platform {

// Writes `value` under `key` when present; an absent optional member is left
// out, never written as null.
template <class T>
void putOptionalJsonMember(Json& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = *value;
}

// A required member: keyNotFound when missing, valueNotFound when null.
template <class Reader>
JsonResult<JsonReadType<Reader>> requiredJsonMember(const Json& object, std::string_view parentPath,
                                                    std::string_view key, Reader read) {
  const std::string path = joinJsonPath(parentPath, key);
  if (!object.is_object()) return std::unexpected(JsonError::typeMismatch(parentPath, "an object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(JsonError::keyNotFound(path));
  if (it->is_null()) return std::unexpected(JsonError::valueNotFound(path));
  return read(*it, path);
}

// A required member under one of several spellings, tried in order: the
// first present, non-null one is read. keyNotFound (named by the first
// spelling) when none is present, valueNotFound when all present are null.
template <class Reader>
JsonResult<JsonReadType<Reader>> requiredJsonMember(const Json& object, std::string_view parentPath,
                                                    std::initializer_list<std::string_view> keys, Reader read) {
  if (!object.is_object()) return std::unexpected(JsonError::typeMismatch(parentPath, "an object"));
  const std::string_view* firstNull = nullptr;
  for (const std::string_view& key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_null()) {
      if (firstNull == nullptr) firstNull = &key;
      continue;
    }
    return read(*it, joinJsonPath(parentPath, key));
  }
  if (firstNull != nullptr) return std::unexpected(JsonError::valueNotFound(joinJsonPath(parentPath, *firstNull)));
  return std::unexpected(JsonError::keyNotFound(joinJsonPath(parentPath, keys.size() > 0 ? *keys.begin() : "")));
}

// An optional member under one of several spellings, tried in order: absent
// or null gives an empty optional; a present value must read.
template <class Reader>
JsonResult<std::optional<JsonReadType<Reader>>> optionalJsonMember(const Json& object, std::string_view parentPath,
                                                                   std::initializer_list<std::string_view> keys,
                                                                   Reader read) {
  if (!object.is_object()) return std::unexpected(JsonError::typeMismatch(parentPath, "an object"));
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) continue;
    auto value = read(*it, joinJsonPath(parentPath, key));
    if (!value) return std::unexpected(value.error());
    return std::optional<JsonReadType<Reader>>(std::move(*value));
  }
  return std::optional<JsonReadType<Reader>>();
}

template <class Reader>
JsonResult<std::optional<JsonReadType<Reader>>> optionalJsonMember(const Json& object, std::string_view parentPath,
                                                                   std::string_view key, Reader read) {
  return optionalJsonMember(object, parentPath, {key}, read);
}

// Reads the members of one object in the order a decoder lists them and keeps
// the first error: once a read fails the later ones are skipped, so the error
// reported is the one a run of early returns would give, and a decoder reads
// as a plain list of its keys. A value that is not an object is that first
// error (typeMismatch at `path`), as a member read would report it. The
// object is held by reference and must outlive the reader.
class JsonObjectReader {
 public:
  JsonObjectReader(const Json& object, std::string_view path);

  // A required member, under one key or several spellings (see
  // requiredJsonMember): read into `into`, which is left alone on error.
  template <class Reader, class T>
  void required(std::string_view key, Reader read, T& into) {
    if (ok()) keep(requiredJsonMember(object_, path_, key, read), into);
  }
  template <class Reader, class T>
  void required(std::initializer_list<std::string_view> keys, Reader read, T& into) {
    if (ok()) keep(requiredJsonMember(object_, path_, keys, read), into);
  }

  // An optional member (see optionalJsonMember): absent or null leaves
  // `into` empty.
  template <class Reader, class T>
  void optional(std::string_view key, Reader read, std::optional<T>& into) {
    if (ok()) keep(optionalJsonMember(object_, path_, key, read), into);
  }
  template <class Reader, class T>
  void optional(std::initializer_list<std::string_view> keys, Reader read, std::optional<T>& into) {
    if (ok()) keep(optionalJsonMember(object_, path_, keys, read), into);
  }

  bool ok() const { return !error_; }
  JsonResult<void> status() const;

  // `value` when every read succeeded, the first error otherwise.
  template <class T>
  JsonResult<T> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  template <class V, class T>
  void keep(JsonResult<V> member, T& into) {
    if (member) {
      into = std::move(*member);
    } else {
      error_ = std::move(member.error());
    }
  }

  const Json& object_;
  std::string path_;
  std::optional<JsonError> error_;
};

// Readers usable as the `read` argument above.
inline constexpr auto jsonString = [](const Json& v, std::string_view p) { return readJsonString(v, p); };
inline constexpr auto jsonBool = [](const Json& v, std::string_view p) { return readJsonBool(v, p); };
inline constexpr auto jsonDouble = [](const Json& v, std::string_view p) { return readJsonDouble(v, p); };
template <std::integral T>
inline constexpr auto jsonInteger = [](const Json& v, std::string_view p) { return readJsonInteger<T>(v, p); };

// An array whose every element reads with `read`.
template <class Reader>
JsonResult<std::vector<JsonReadType<Reader>>> readJsonArray(const Json& value, std::string_view path, Reader read) {
  if (!value.is_array()) return std::unexpected(JsonError::typeMismatch(path, "an array"));
  std::vector<JsonReadType<Reader>> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto element = read(value[i], std::string(path) + "[" + std::to_string(i) + "]");
    if (!element) return std::unexpected(element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

template <class Reader>
auto jsonArrayOf(Reader read) {
  return [read](const Json& v, std::string_view p) { return readJsonArray(v, p, read); };
}

// A whole text read as one value: none when it is not JSON or `read`
// refuses it. For wire messages whose error only matters as "not one of ours".
template <class T>
std::optional<T> decodeJsonText(std::string_view text, JsonResult<T> (*read)(const Json&)) {
  auto json = parseJson(text);
  if (!json) return std::nullopt;
  auto value = read(*json);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace qel::platform
