// A receiver wired to the session for one pipeline: its generation and the
// attempt of its join. The join wires its receivers with these, and the
// tests and benchmarks wire theirs with the same calls, so what they drive is
// what plays.
//
//   std::vector<platform::Subscription> subscriptions;      // or the session's cancellables
//   subscribeReceiverMedia(model.session(), *receiver, generation, attempt, subscriptions);
//   subscribeReceiverStreamDescriptions(model.session(), *receiver, generation, attempt,
//                                       makeStreamDescriptionHandler(...), subscriptions);
//
// Every subscription holds the session (and so its owner) weakly and goes
// into the vector the caller gives; ending them ends the wiring. Media and descriptions go to the
// media-ingress queue, timecode to the main loop. The room's parts (keyframe
// requests published to the room, the room delegate) and the receiver's
// callbacks stay with the join.
//
// Threads: call on the session's main loop, before the receiver connects.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/data/uuid.hpp"
#include "platform/runtime/subscription.hpp"

namespace qel::transport {
class ColourStreamReceiver;
class QUICRelayReceiver;
class ReceivedProgramme;
struct StreamMetadata;
}  // namespace qel::transport

namespace qel::app {

class PlayerSession;

// The sum of a relay receiver's reconnect-reason counts.
std::int64_t reconnectReasonTotal(const transport::QUICRelayReceiver& receiver);

// Video access units, audio packets, timecode and colour metadata (the
// relay receiver's wiring; a colour receiver takes the overload below).
void subscribeReceiverMedia(PlayerSession& session, transport::ReceivedProgramme& receiver, std::uint64_t generation,
                            const platform::Uuid& attempt, std::vector<platform::Subscription>& subscriptions);
// A colour receiver's video access units (each decoded one confirmed to the
// receiver) and audio packets; the colour join installs its other rows
// itself, in their order.
void subscribeReceiverMedia(PlayerSession& session, transport::ColourStreamReceiver& receiver, std::uint64_t generation,
                            const platform::Uuid& attempt, std::vector<platform::Subscription>& subscriptions);

// The publisher's stream numbers to the audio road, and each stream
// description to `handler` (see makeStreamDescriptionHandler), then marked
// as describing the number published last before it (0 from a receiver
// that numbers no streams).
void subscribeReceiverStreamDescriptions(PlayerSession& session, transport::ReceivedProgramme& receiver,
                                         std::uint64_t generation, const platform::Uuid& attempt,
                                         std::function<void(const transport::StreamMetadata&)> handler,
                                         std::vector<platform::Subscription>& subscriptions);

}  // namespace qel::app
