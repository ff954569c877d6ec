/*
 * Holds the tokens that let publishers and subscribers into rooms and checks offered ones against
 * them. The command-line form and the file form are both taken apart here and end in one add(),
 * which applies the limits and stores the role, the room and a SHA-256 digest instead of the
 * token. accepts() hashes what is offered the same way and compares digests of equal length. The
 * entries are a plain vector with no lock, so adding has to be finished before other threads call
 * accepts().
 */
#include "relay/relay_tokens.hpp"

#include <gnutls/crypto.h>

#include <algorithm>

#include "platform/data/utf8_validation.hpp"

namespace qel::relay {
namespace {

// '\r' counts, so a file with CRLF line ends reads the same; '\n' is absent because
// addFileContents() has already cut the lines there.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The next whitespace-separated word of `line`, removed from it.
std::string_view nextWord(std::string_view& line) {
  line = trimmed(line);
  std::size_t end = 0;
  while (end < line.size() && !isSpace(line[end])) ++end;
  // An empty or used-up line gives an empty word, which addFileContents() takes as a missing
  // column.
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  return word;
}

}  // namespace

const char* roleName(RelayRole role) { return role == RelayRole::publisher ? "publisher" : "subscriber"; }

std::optional<RelayTokens::Digest> RelayTokens::digestOf(std::string_view token) {
  Digest digest{};
  // A failed hash leaves no digest, never an all-zero one that every other
  // failed hash would match.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, token.data(), token.size(), digest.data()) != 0) return std::nullopt;
  return digest;
}

std::expected<void, std::string> RelayTokens::add(RelayRole role, std::string_view room, std::string_view token) {
  if (room.empty() || room.size() > 0xFFFF) return std::unexpected("room name must be 1 to 65535 bytes");
  if (token.empty() || token.size() > 0xFFFF) {
    return std::unexpected(std::string(roleName(role)) + " token for room " + std::string(room) +
                           " must be 1 to 65535 bytes");
  }
  if (!platform::isValidUtf8(room)) return std::unexpected("room name is not valid UTF-8");
  const auto digest = digestOf(token);
  if (!digest) return std::unexpected("cannot hash a token");
  // Nothing looks for an equal entry first: several tokens may serve one room and role, and any
  // one of them is enough.
  entries_.push_back({role, std::string(room), *digest});
  return {};
}

std::expected<void, std::string> RelayTokens::addAssignment(RelayRole role, std::string_view assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string_view::npos) {
    return std::unexpected(std::string(roleName(role)) + " token must be given as ROOM=TOKEN");
  }
  // "studio=a=b" gives room "studio" and token "a=b"; "=x" gives an empty room, which add()
  // refuses.
  return add(role, assignment.substr(0, equals), assignment.substr(equals + 1));
}

std::expected<void, std::string> RelayTokens::addFileContents(std::string_view contents) {
  std::size_t lineNumber = 0;
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    // With no '\n' left, end is npos and substr() has taken the whole rest; npos + 1 would wrap to
    // 0, remove nothing and keep the loop running forever.
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    ++lineNumber;
    line = trimmed(line);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    const std::string_view roleWord = nextWord(line);
    const std::string_view room = nextWord(line);
    const std::string_view token = nextWord(line);
    if (room.empty() || token.empty() || !trimmed(line).empty()) {
      return std::unexpected(where + "expected \"publisher ROOM TOKEN\" or \"subscriber ROOM TOKEN\"");
    }
    RelayRole role;
    if (roleWord == "publisher") {
      role = RelayRole::publisher;
    } else if (roleWord == "subscriber") {
      role = RelayRole::subscriber;
    } else {
      // The word is not echoed: in a line with its columns swapped it is
      // the token.
      return std::unexpected(where + "the first word must be publisher or subscriber");
    }
    // The first bad line ends the reading, but the entries of the lines before it stay added.
    if (auto added = add(role, room, token); !added) return std::unexpected(where + added.error());
  }
  return {};
}

bool RelayTokens::accepts(RelayRole role, std::string_view room, std::string_view token) const {
  const auto digest = digestOf(token);
  if (!digest) return false;
  const Digest& offered = *digest;
  // Every entry is compared, whatever matched before, so the time taken does
  // not tell which entry (or whether any) matched.
  std::uint8_t matched = 0;
  for (const Entry& entry : entries_) {
    std::uint8_t difference = 0;
    // difference stays 0 only if all 32 bytes agree, since OR never clears a bit that an earlier
    // byte has set.
    for (std::size_t i = 0; i < offered.size(); ++i)
      difference |= static_cast<std::uint8_t>(entry.digest[i] ^ offered[i]);
    const bool applies = entry.role == role && (entry.room == "*" || entry.room == room);
    matched |= static_cast<std::uint8_t>(applies && difference == 0);
  }
  return matched != 0;
}

}  // namespace qel::relay
