// A player runtime whose main loop, media-ingress queue and background loop
// are one ManualExecutor, so a test or benchmark runs every step by driving
// that executor, on its virtual clocks; the standard defaults are an
// in-memory store. No renderer, audio or display factories: a caller that
// needs one sets it on the result.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <utility>

#include "app/base/player_runtime.hpp"
#include "platform/network/interface_address_source.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::app::test {

// A colour receiver's direct path that stays on this machine: no STUN
// server, no SSDP search, one loopback address to offer.
inline void useLocalP2P(PlayerRuntime& runtime) {
  transport::P2PNetworkSettings settings;
  settings.upnpEnabled = false;
  runtime.p2pNetworkSettings = settings;
  runtime.interfaceAddresses = std::make_shared<platform::ListedInterfaceAddressSource>(
      std::vector<platform::InterfaceAddress>{{.name = "lo",
                                               .up = true,
                                               .running = true,
                                               .loopback = false,
                                               .family = AF_INET,
                                               .address = "127.0.0.2",
                                               .zone = {},
                                               .prefixLength = 8}});
}

inline PlayerRuntime manualPlayerRuntime(
    const std::shared_ptr<platform::ManualExecutor>& loop,
    std::shared_ptr<platform::KeyValueStore> standardDefaults = std::make_shared<platform::MemoryKeyValueStore>()) {
  PlayerRuntime runtime;
  runtime.mainLoop = loop;
  runtime.mediaIngressQueue = loop;
  runtime.backgroundLoop = loop;
  runtime.clocks = &loop->clocks();
  runtime.standardDefaults = std::move(standardDefaults);
  useLocalP2P(runtime);
  return runtime;
}

}  // namespace qel::app::test
