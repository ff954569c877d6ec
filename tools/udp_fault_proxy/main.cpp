// udp_fault_proxy: forwards UDP datagrams between a client and an upstream
// server on this machine, losing, duplicating, reordering and delaying them
// on request. For testing transports by hand; tests use the same class
// (UdpFaultProxy) in-process.
// Standard headers first: asio picks its allocator (aligned_alloc or
// operator new) from libstdc++'s macros, and a TU where asio came first
// would pair memory with the wrong deallocator across the program.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <asio/signal_set.hpp>
#include <fmt/format.h>

#include "platform/runtime/main_executor.hpp"
#include "platform/quic/udp_fault_proxy.hpp"

namespace {

using qel::platform::quic::QuicAddress;
using qel::platform::quic::UdpFaultProxy;
using qel::platform::quic::UdpFaults;

constexpr std::string_view kUsage = R"(usage: udp_fault_proxy --upstream HOST:PORT [options]

Forwards datagrams sent to the listen address on to the upstream, and the
upstream's answers back to the client, with faults.

options:
  --listen HOST:PORT     where clients send (default 127.0.0.1:4434)
  --upstream HOST:PORT   the server to forward to (required)
  --loss RATE            fraction of datagrams dropped, 0..1 (default 0)
  --duplicate RATE       fraction sent twice, 0..1 (default 0)
  --reorder RATE         fraction held back by --reorder-delay, 0..1 (default 0)
  --reorder-delay MS     hold-back for reordered datagrams (default 2)
  --delay MS             added to every datagram, each way (default 0)
  --blackhole            drop everything
  --seed N               random seed (default 1)
  --allow-remote         permit addresses other than loopback
  --help                 show this text

HOST is an IP literal: 127.0.0.1 or ::1 (brackets allowed: [::1]:4434).
)";

// Splits at the last colon, because an IPv6 host has colons of its own: [::1]:4434 gives the host
// [::1], stripped to ::1, and the port 4434.
std::optional<QuicAddress> parseHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const std::string_view portText = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The range test has to come before the narrowing cast, which would turn 70000 into 4464. An
  // empty port or trailing characters fail here as well.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return std::nullopt;
  return QuicAddress::parse(host, static_cast<std::uint16_t>(port));
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "5ms" is refused rather than read as 5.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool isLoopback(const QuicAddress& address) {
  const std::string text = address.toString();
  return text.starts_with("127.") || text.starts_with("[::1]");
}

// Returns the exit status for a bad command line, so main can return the call directly. Status 1
// is used for a proxy that did not start.
int fail(const std::string& message) {
  std::fprintf(stderr, "udp_fault_proxy: %s\n(try --help)\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Starts with a value and is replaced only by an address that parsed, so it can be dereferenced
  // after the loop without a test. upstream has no default and is tested there.
  std::optional<QuicAddress> listen = QuicAddress::parse("127.0.0.1", 4434);
  std::optional<QuicAddress> upstream;
  UdpFaults faults;
  bool allowRemote = false;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop doesn't read the value as an
    // option. At the end of the arguments it leaves i alone and gives nothing.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    // Prints its own message for a missing, malformed or out-of-range value, which is why its
    // callers return 2 without going through fail.
    auto number = [&](std::string_view name, double low, double high) -> std::optional<double> {
      auto text = value();
      auto parsed = text ? parseNumber(*text) : std::nullopt;
      if (!parsed || *parsed < low || *parsed > high) {
        std::fprintf(stderr, "udp_fault_proxy: %s needs a number between %g and %g\n", std::string(name).c_str(), low,
                     high);
        return std::nullopt;
      }
      return parsed;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    } else if (arg == "--listen" || arg == "--upstream") {
      auto text = value();
      auto address = text ? parseHostPort(*text) : std::nullopt;
      if (!address) return fail(fmt::format("{} needs HOST:PORT with an IP literal", arg));
      (arg == "--listen" ? listen : upstream) = address;
    } else if (arg == "--loss" || arg == "--duplicate" || arg == "--reorder") {
      auto rate = number(arg, 0.0, 1.0);
      if (!rate) return 2;
      (arg == "--loss" ? faults.lossRate : arg == "--duplicate" ? faults.duplicateRate : faults.reorderRate) = *rate;
    } else if (arg == "--delay" || arg == "--reorder-delay") {
      // Fractions such as 2.5 are accepted, so the value passes through a duration based on double
      // before it is cast to the platform's own type.
      auto ms = number(arg, 0.0, 60'000.0);
      if (!ms) return 2;
      const auto duration =
          std::chrono::duration_cast<qel::platform::Duration>(std::chrono::duration<double, std::milli>(*ms));
      (arg == "--delay" ? faults.delay : faults.reorderDelay) = duration;
    } else if (arg == "--seed") {
      // The seed is parsed as a double, which holds whole numbers exactly up to 2^53, about 9e15;
      // the limit of 1e15 stays below that. The cast drops a fraction, so 7.9 becomes 7.
      auto seed = number(arg, 0.0, 1e15);
      if (!seed) return 2;
      faults.seed = static_cast<std::uint64_t>(*seed);
    } else if (arg == "--blackhole") {
      faults.blackhole = true;
    } else if (arg == "--allow-remote") {
      allowRemote = true;
    } else {
      return fail(fmt::format("unknown option {}", arg));
    }
  }
  if (!upstream) return fail("--upstream is required");
  // Tested after the loop so that --allow-remote works in whatever position it is given. Both ends
  // must be loopback, not just the listening one.
  if (!allowRemote && (!isLoopback(*listen) || !isLoopback(*upstream))) {
    return fail("addresses must be loopback (127.0.0.1, ::1) unless --allow-remote is given");
  }

  // Declared before the proxy and the signal set, which both use it, so that it is destroyed after
  // them.
  qel::platform::MainExecutor loop;
  auto proxy = UdpFaultProxy::start(loop, *listen, *upstream, faults);
  if (!proxy) {
    std::fprintf(stderr, "udp_fault_proxy: %s\n", proxy.error().description().c_str());
    return 1;
  }
  std::printf("udp_fault_proxy: %s -> %s (loss %g, duplicate %g, reorder %g)\n",
              (*proxy)->listenAddress().toString().c_str(), upstream->toString().c_str(), faults.lossRate,
              faults.duplicateRate, faults.reorderRate);
  // Output to a pipe or file is usually buffered, and loop.run() below blocks; without the flush a
  // script waiting for this line would not see it.
  std::fflush(stdout);

  asio::signal_set signals(loop.executor(), SIGINT, SIGTERM);
  // Handling the signals here replaces their default action of ending the process, so run() can
  // return and the counters still get printed. An error code means the wait itself was cancelled.
  signals.async_wait([&](const asio::error_code& code, int) {
    if (code) return;
    (*proxy)->stop();
    loop.stop();
  });
  loop.run();
  // The proxy has been stopped but not destroyed, since this function still holds it, so its
  // counters can be read.
  const auto& counters = (*proxy)->counters();
  std::printf("udp_fault_proxy: received %llu, forwarded %llu, dropped %llu, duplicated %llu, reordered %llu\n",
              static_cast<unsigned long long>(counters.received), static_cast<unsigned long long>(counters.forwarded),
              static_cast<unsigned long long>(counters.dropped), static_cast<unsigned long long>(counters.duplicated),
              static_cast<unsigned long long>(counters.reordered));
  return 0;
}
