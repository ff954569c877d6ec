/*
 * Sets two socket options in turn and stops at the first failure, leaving an option that was
 * already set in place.
 */
#include "platform/network/udp_port_sharing.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qel::platform {

std::error_code allowUdpPortSharing(int socket) {
  const int on = 1;
  for (const int option : {SO_REUSEADDR, SO_REUSEPORT}) {
    if (::setsockopt(socket, SOL_SOCKET, option, &on, sizeof on) != 0) {
      return std::error_code(errno, std::generic_category());
    }
  }
  return {};
}

}  // namespace qel::platform
