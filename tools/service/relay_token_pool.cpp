#include "service/relay_token_pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/data/random.hpp"

namespace qel::service {
namespace {

std::string freshToken(RelayTokenRole role) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = role == RelayTokenRole::publisher ? "relay-pub-" : "relay-sub-";
  for (const std::uint8_t byte : platform::randomBytes(24)) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

}  // namespace

RelayTokenPool::RelayTokenPool(const std::vector<std::string>& relayRooms, std::size_t size) {
  size = std::max<std::size_t>(size, 2);
  for (const std::string& room : relayRooms) {
    for (const RelayTokenRole role : {RelayTokenRole::publisher, RelayTokenRole::subscriber}) {
      Pool& pool = pools_[Key{role, room}];
      if (!pool.tokens.empty()) continue;  // two rooms sharing one relay room share its pool
      for (std::size_t i = 0; i < size; ++i) pool.tokens.push_back(freshToken(role));
    }
  }
}

std::string RelayTokenPool::next(RelayTokenRole role, std::string_view relayRoom) {
  const auto it = pools_.find(Key{role, std::string(relayRoom)});
  if (it == pools_.end()) return {};
  Pool& pool = it->second;
  std::string token = pool.tokens[pool.next];
  pool.next = (pool.next + 1) % pool.tokens.size();
  return token;
}

const std::vector<std::string>& RelayTokenPool::tokens(RelayTokenRole role, std::string_view relayRoom) const {
  static const std::vector<std::string> none;
  const auto it = pools_.find(Key{role, std::string(relayRoom)});
  return it == pools_.end() ? none : it->second.tokens;
}

std::string RelayTokenPool::tokenFileText() const {
  std::string text = "# relay tokens of the local service, one pool per room and role\n";
  for (const auto& [key, pool] : pools_) {
    const char* role = key.first == RelayTokenRole::publisher ? "publisher " : "subscriber ";
    for (const std::string& token : pool.tokens) text += role + key.second + " " + token + "\n";
  }
  return text;
}

std::expected<void, std::string> RelayTokenPool::writeTokenFile(const std::filesystem::path& path) const {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  // An existing file keeps its mode through O_CREAT: narrow it, as the
  // tokens are about to go in.
  ::fchmod(fd, 0600);
  const std::string text = tokenFileText();
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected("cannot write " + path.string() + ": " + std::strerror(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace qel::service
