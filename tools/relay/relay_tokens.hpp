// Who may publish to or watch which room: tokens per role and room, from the
// command line ("ROOM=TOKEN") or a file of lines "publisher ROOM TOKEN" /
// "subscriber ROOM TOKEN" ('#' starts a comment line). The room "*" stands
// for any room.
//
// Tokens are secrets: they are compared in constant time (over fixed-size
// digests, so not even their lengths leak through timing) and appear in no
// error text or log line.
//
// Thread note: plain values; const members are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::relay {

enum class RelayRole : std::uint8_t { publisher, subscriber };

const char* roleName(RelayRole role);

class RelayTokens {
 public:
  // Errors name the problem, never the token.
  std::expected<void, std::string> add(RelayRole role, std::string_view room, std::string_view token);
  // "ROOM=TOKEN" (the first '=' splits).
  std::expected<void, std::string> addAssignment(RelayRole role, std::string_view assignment);
  // The contents of a token file.
  std::expected<void, std::string> addFileContents(std::string_view contents);

  // True when `token` is one of the role's tokens for `room` or for "*".
  bool accepts(RelayRole role, std::string_view room, std::string_view token) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    RelayRole role;
    std::string room;
    Digest digest;
  };
  static std::optional<Digest> digestOf(std::string_view token);

  std::vector<Entry> entries_;
};

}  // namespace qel::relay
