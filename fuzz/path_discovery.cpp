// What path discovery reads from the network. The first byte chooses the
// reader, the rest is its input:
//   0  a STUN Binding response (at most 548 bytes, as a flow receives it)
//   1  an SSDP answer's LOCATION header (at most 4096 bytes)
//   2  a gateway's device description, against a fixed LOCATION
//   3  a GetExternalIPAddress answer
// An address the STUN reader returns is always a well-formed text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_target.hpp"
#include "transport/p2p/stun_client.hpp"
#include "transport/p2p/upnp_port_mapper.hpp"

using namespace qel;
using namespace qel::transport;

namespace {

constexpr STUNTransactionID kTransaction{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

void stunResponse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kSTUNMaximumResponseBytes) bytes = bytes.first(kSTUNMaximumResponseBytes);
  const auto parsed = parseSTUNBindingResponse(bytes, kTransaction);
  if (!parsed) return;
  const auto& ip = parsed->ip;
  const bool dotted = ip.find('.') != std::string::npos;
  const auto groups = std::count(ip.begin(), ip.end(), dotted ? '.' : ':');
  if (groups != (dotted ? 3 : 7)) __builtin_trap();
}

}  // namespace

QEL_FUZZ_TARGET(path_discovery, data, size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: stunResponse(rest); break;
    case 1:
      if (text.size() <= UPnPPortMapper::kMaximumDatagramBytes) {
        if (const auto url = UPnPPortMapper::headerValue("LOCATION", text)) (void)UPnPPortMapper::urlText(*url);
      }
      break;
    case 2: {
      static const auto location = platform::Url::parse("http://192.168.1.1:5000/rootDesc.xml").value();
      if (const auto gateway =
              UPnPPortMapper::gatewayFromDescription(text, location, UPnPPortMapper::wanServiceTypes)) {
        (void)UPnPPortMapper::urlText(gateway->controlURL);
      }
      break;
    }
    case 3: (void)UPnPPortMapper::externalAddressFromAnswer(text); break;
  }
  return 0;
}
