// The system's interface addresses: every machine has its loopback, and
// each entry reads back as the numeric address it claims to be.
#include "platform/network/interface_address_source.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(InterfaceAddressSource, TheSystemListsItsLoopbackWithItsFlagsAndNumericAddresses) {
  const auto addresses = makeSystemInterfaceAddressSource()->interfaceAddresses();
  const auto loopback = std::find_if(addresses.begin(), addresses.end(),
                                     [](const InterfaceAddress& a) { return a.address == "127.0.0.1"; });
  // Stops the test before the iterator is dereferenced if the machine lists no 127.0.0.1.
  ASSERT_NE(loopback, addresses.end());
  EXPECT_TRUE(loopback->up);
  EXPECT_TRUE(loopback->loopback);
  EXPECT_EQ(loopback->family, AF_INET);
  for (const InterfaceAddress& entry : addresses) {
    // Sixteen bytes hold an IPv6 address, the larger of the two families. inet_pton returns 1 just
    // when the text is a numeric address of the given family, so this checks text and family
    // together.
    std::uint8_t raw[16];
    EXPECT_EQ(inet_pton(entry.family, entry.address.c_str(), raw), 1) << entry.address;
    // A scope such as "%eth0" must not be part of the address; the entry has its own zone field
    // for it.
    EXPECT_EQ(entry.address.find('%'), std::string::npos) << entry.address;
    EXPECT_FALSE(entry.name.empty());
  }
}

TEST(InterfaceAddressSource, AListedSourceGivesItsListBack) {
  // The entry sets a zone and an IPv6 family so that the comparison covers these fields too.
  const std::vector<InterfaceAddress> list{
      {.name = "eth0", .up = true, .running = true, .family = AF_INET6, .address = "fe80::1", .zone = "eth0"}};
  EXPECT_EQ(ListedInterfaceAddressSource(list).interfaceAddresses(), list);
}

}  // namespace
}  // namespace qel::platform
