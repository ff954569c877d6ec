// A process-wide check of where the program's own peer-to-peer sockets send.
// Test programs install it (tests/support/test_main.cpp) so that no datagram
// or connection of a test leaves the machine: a destination is allowed when
// it is a loopback address, or when the socket lives in a network namespace
// other than the one the process started in (a namespace a test made, which
// links nowhere), unless it is one of the machine's own interface addresses.
// Everything else is refused, counted and kept for the test to see.
// Programs never install it, and then every check allows.
//
// Each socket of the P2P code (UDP flows, the SSDP search, the HTTP client's
// connections, the QUIC endpoint's first send to a destination) asks before
// its first send.
//
// Thread note: every function may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace qel::platform {

// Installs the guard, taking the calling thread's network namespace as the
// process's first one and the machine's interface addresses as they are now.
// Installing again keeps the first namespace.
void installOutboundGuard();
bool outboundGuardInstalled();

// An empty error_code when `socket` may send to `destination`; else
// EACCES, after the refusal has been counted.
std::error_code checkOutboundDestination(int socket, const sockaddr* destination, socklen_t length);

// The refusals since the last call, one text each ("198.51.100.1:9 from the
// process's first network namespace"), and forgets them.
std::vector<std::string> takeOutboundRefusals();

// Every refusal since the guard was installed.
std::size_t outboundRefusalCount();

}  // namespace qel::platform
