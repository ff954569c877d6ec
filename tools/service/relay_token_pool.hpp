// Relay tokens the service hands out: a pool per room and role, made when
// the service starts and written as a relay token file ("publisher ROOM
// TOKEN" / "subscriber ROOM TOKEN" lines), so that a relay started with
// --token-file accepts every one of them. qel_relay reads its token file
// once, at start, so the pool is fixed for the service's life: every
// connect and refresh takes the pool's next token in turn, which is never
// the one taken just before (with two or more tokens per pool), so a
// refresh always rotates.
//
// Thread note: not synchronised; the service calls it under its own lock.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::service {

enum class RelayTokenRole : std::uint8_t { publisher, subscriber };

class RelayTokenPool {
 public:
  static constexpr std::size_t kDefaultSize = 32;

  // `relayRooms`: the room names the relay will be asked for. `size` is
  // raised to 2 (the least that rotates).
  RelayTokenPool(const std::vector<std::string>& relayRooms, std::size_t size = kDefaultSize);

  // The next token of the room's pool (the room must be one of the pool's).
  std::string next(RelayTokenRole role, std::string_view relayRoom);
  // Every token of the room's pool, in the order they are handed out.
  const std::vector<std::string>& tokens(RelayTokenRole role, std::string_view relayRoom) const;

  // The token file's text.
  std::string tokenFileText() const;
  // Written readable by the owner only (the file holds secrets).
  std::expected<void, std::string> writeTokenFile(const std::filesystem::path& path) const;

 private:
  struct Pool {
    std::vector<std::string> tokens;
    std::size_t next = 0;
  };
  using Key = std::pair<RelayTokenRole, std::string>;
  std::map<Key, Pool, std::less<>> pools_;
};

}  // namespace qel::service
