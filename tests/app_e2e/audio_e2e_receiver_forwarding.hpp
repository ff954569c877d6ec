// A relay receiver wired to the view model of an audio rig the way the join
// wires it (app/session/player_receiver_wiring.hpp): media, stream numbers and
// stream descriptions, the latter with no room and with clean-start keyframe
// requests to the receiver. The rig has no video pipeline: it begins a
// pipeline generation and sets the audio identity itself, so descriptions are
// accepted and pictures are dropped. The subscriptions stop reaching a view
// model that is gone. Threads: the view model's main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/session/player_receiver_wiring.hpp"
#include "app/support/player_model_parts.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subscription.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"

namespace qel::app {

inline void wireAudioE2EReceiver(const std::shared_ptr<transport::QUICRelayReceiver>& receiver,
                                 test::PlayerModelParts& model, std::uint64_t generation, const platform::Uuid& attempt,
                                 std::vector<platform::Subscription>& subscriptions) {
  const std::weak_ptr<transport::QUICRelayReceiver> weakReceiver = receiver;
  auto describe = model.session().makeStreamDescriptionHandler(
      nullptr, "qel/control", generation, attempt, StreamDescriptionKeyframePath::relay,
      [weakReceiver](std::string reason) {
        if (const auto live = weakReceiver.lock()) live->requestKeyframe(std::move(reason));
      });
  subscribeReceiverMedia(model.session(), *receiver, generation, attempt, subscriptions);
  subscribeReceiverStreamDescriptions(model.session(), *receiver, generation, attempt, std::move(describe),
                                      subscriptions);
}

}  // namespace qel::app
