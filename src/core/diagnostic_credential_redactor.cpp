#include "core/diagnostic_credential_redactor.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/whitespace_trim.hpp"

namespace qel::core {

namespace {

std::size_t utf8ScalarCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string normalisedCredentialKey(std::string_view name) {
  std::string normalised;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      normalised += ch;  // non-ASCII letters and digits are kept whole
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      normalised += ch;
    } else if (c >= 'A' && c <= 'Z') {
      normalised += static_cast<char>(c - 'A' + 'a');
    }
  }
  return normalised;
}

}  // namespace

DiagnosticCredentialRedactor::DiagnosticCredentialRedactor(
    const std::vector<std::optional<std::string>>& credentialValues) {
  for (const auto& value : credentialValues) {
    if (!value) continue;
    const auto trimmed = trimmingWhitespaceAndNewlines(*value);
    if (trimmed.empty()) continue;
    if (std::ranges::find(credentialValues_, trimmed) != credentialValues_.end()) continue;
    credentialValues_.emplace_back(trimmed);
  }
  std::ranges::stable_sort(credentialValues_, [](const std::string& a, const std::string& b) {
    return utf8ScalarCount(a) > utf8ScalarCount(b);
  });
}

bool DiagnosticCredentialRedactor::isCredentialKey(std::string_view name) {
  const auto normalised = normalisedCredentialKey(name);
  if (normalised == "roomkey" || normalised == "streamcode" || normalised == "streamerkey") return true;
  for (const std::string_view part : {"token", "secret", "password", "credential"}) {
    if (normalised.find(part) != std::string::npos) return true;
  }
  return normalised == "authorization" || normalised == "cookie" || normalised == "apikey";
}

std::string DiagnosticCredentialRedactor::maskText(std::string_view text) const {
  std::string current(text);
  for (const auto& credential : credentialValues_) {
    std::string next;
    std::size_t from = 0;
    for (auto at = current.find(credential); at != std::string::npos; at = current.find(credential, from)) {
      next.append(current, from, at - from);
      next += mask;
      from = at + credential.size();
    }
    next.append(current, from, std::string::npos);
    current = std::move(next);
  }
  return current;
}

platform::Json DiagnosticCredentialRedactor::redactValue(const platform::Json& value) const {
  if (value.is_object()) {
    auto object = platform::Json::object();
    for (const auto& [name, member] : value.items()) {
      if (isCredentialKey(name)) continue;
      object[maskText(name)] = redactValue(member);
    }
    return object;
  }
  if (value.is_array()) {
    auto array = platform::Json::array();
    for (const auto& element : value) array.push_back(redactValue(element));
    return array;
  }
  if (value.is_string()) return maskText(value.get_ref<const std::string&>());
  return value;
}

}  // namespace qel::core
