// A viewer's relay receiver for the end-to-end tests and benchmarks: events
// on `main`, the native transport core's receiver engine chosen through the
// receiver's own environment (not the process's), and by default the
// configuration the player's join gives its receiver (ordered stream,
// programme feedback, keyframe requests).
#pragma once

#include <memory>
#include <utility>

#include "platform/runtime/run_loop.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app::test {

inline constexpr transport::QUICRelayReceiverConfiguration kPlayerRelayReceiverConfiguration{
    .backend = transport::QUICRelayReceiverBackend::orderedStream,
    .programmeFeedback = true,
    .requestsStreamKeyframes = true};

inline std::shared_ptr<transport::QUICRelayReceiver> viewerRelayReceiver(
    platform::RunLoop& main,
    const transport::QUICRelayReceiverConfiguration& configuration = kPlayerRelayReceiverConfiguration) {
  transport::QUICRelayReceiverServices services;
  services.mainLoop = &main;
  services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
  return std::make_shared<transport::QUICRelayReceiver>(configuration, std::move(services));
}

}  // namespace qel::app::test
