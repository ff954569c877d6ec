// Lets several UDP sockets of this process share one local port
// (SO_REUSEADDR and SO_REUSEPORT), set before bind. The direct host's QUIC
// listener and the connected sockets of its STUN client and connectivity
// checks share the listener's port this way: on Linux a socket connected to
// a peer gets that peer's datagrams, and the unconnected listener the rest.
//
// Thread note: a pure system call on the caller's socket.
#pragma once

#include <system_error>

namespace qel::platform {

// An empty error_code on success; else the errno of the option that failed.
std::error_code allowUdpPortSharing(int socket);

}  // namespace qel::platform
