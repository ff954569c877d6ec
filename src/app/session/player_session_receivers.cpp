// The receiver of a join and its wiring: the relay receiver in every room
// that is not a colour room, the colour receiver in a colour room. Every
// callback and subscription holds the session (and so its owner) weakly with
// the pipeline generation and the attempt of its join, so a receiver that
// outlives its session reaches nothing; every subscription goes into `cancellables`,
// which teardown empties at once. Media go to the media-ingress queue,
// timecode to the main loop; state and failure reports hop to the main loop
// through their handlers.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/session/player_receiver_wiring.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "app/video_road/player_video_road.hpp"
#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/log.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"
#include "transport/receivers/received_programme.hpp"

namespace qel::app {

namespace {

// Both receivers share this limit: startJoinRelayReceiver and startJoinColourReceiver each pass it
// to setPartialFrameTimeout. The three reorder values below reach the relay receiver only, through
// setVideoReorderLimits.
constexpr double kWiringPartialFrameTimeoutSeconds = 0.25;
constexpr double kWiringVideoReorderTimeoutSeconds = 0.2;
constexpr std::size_t kWiringVideoReorderFrames = 16;
constexpr std::size_t kWiringVideoReorderBytes = 16 * 1024 * 1024;
constexpr std::string_view kWiringDecodeRecoveryReason = "decode_recovery";
constexpr double kWiringColourP2PWindowSeconds = 5.0;

// The configuration is fixed here, so a receiver made by the runtime's own factory and one built
// from services start with the same backend, feedback and delivery settings. The receiver comes
// back unconnected and without callbacks; makeJoinRelayReceiver and startJoinRelayReceiver add
// those.
std::shared_ptr<transport::QUICRelayReceiver> makeWiringRelayReceiver(const PlayerRuntime& runtime) {
  const transport::QUICRelayReceiverConfiguration configuration{
      .backend = transport::QUICRelayReceiverBackend::orderedStream,
      .programmeFeedback = true,
      .requestsStreamKeyframes = true,
      .frameDelivery = transport::QUICRelayFrameDelivery::programme,
  };
  // A factory in the runtime takes precedence, and the services below are then not built.
  // Otherwise the receiver gets the main loop as a plain pointer that owns nothing, so the
  // runtime's loop has to outlive it.
  if (runtime.makeRelayReceiver) return runtime.makeRelayReceiver(configuration);
  transport::QUICRelayReceiverServices services;
  services.mainLoop = runtime.mainLoop.get();
  services.userDefaults = runtime.standardDefaults;
  return std::make_shared<transport::QUICRelayReceiver>(configuration, std::move(services));
}

// The colour receiver's surroundings: the runtime's relay receivers, and a
// direct path that finds its addresses with the runtime's P2P settings.
transport::ColourStreamReceiverServices colourReceiverServices(const PlayerRuntime& runtime) {
  // Discovery starts from the system's defaults and is overridden piece by piece: settings and
  // interface source are replaced separately, so a runtime that sets only one of them keeps the
  // system's version of the other.
  auto discovery = transport::HybridPathDiscovery::system();
  if (runtime.p2pNetworkSettings) discovery.settings = *runtime.p2pNetworkSettings;
  if (runtime.interfaceAddresses) discovery.interfaces = runtime.interfaceAddresses;
  transport::ColourStreamReceiverServices services;
  services.mainLoop = runtime.mainLoop.get();
  // The factory is called later, by the colour receiver, and holds the runtime by reference: the
  // runtime must outlive each copy of this function. It also looks up `makeRelayReceiver` at the
  // time of the call. The configuration is the caller's, not the fixed one of
  // makeWiringRelayReceiver.
  services.makeRelayReceiver = [&runtime](const transport::QUICRelayReceiverConfiguration& configuration) {
    if (runtime.makeRelayReceiver) return runtime.makeRelayReceiver(configuration);
    transport::QUICRelayReceiverServices relayServices;
    relayServices.mainLoop = runtime.mainLoop.get();
    relayServices.userDefaults = runtime.standardDefaults;
    return std::make_shared<transport::QUICRelayReceiver>(configuration, std::move(relayServices));
  };
  services.transport.discovery = std::move(discovery);
  return services;
}

}  // namespace

// Adds the counts of all reasons into one number: two reasons counted 2 and 3 times give 5, and a
// receiver with no reconnects gives 0. The relay's state callback sends this total along with each
// state change.
std::int64_t reconnectReasonTotal(const transport::QUICRelayReceiver& receiver) {
  std::int64_t total = 0;
  for (const auto& [reason, count] : receiver.reconnectReasons()) total += count;
  return total;
}

// The publishers every receiver offers, delivered where the session and its
// owner take them.
void subscribeReceiverMedia(PlayerSession& session, transport::ReceivedProgramme& receiver, std::uint64_t generation,
                            const platform::Uuid& attempt, std::vector<platform::Subscription>& subscriptions) {
  const std::weak_ptr<PlayerSession> weakSession = session.self_;
  // A copy by value, since the callbacks below run long after the `attempt` reference has gone out
  // of scope.
  const std::optional<platform::Uuid> current = attempt;
  // The callbacks hold the queue and the loop themselves, so they can post without first locking
  // the session. Whether the session still exists is asked only inside the posted work.
  const auto ingress = session.links_.runtime.mediaIngressQueue;
  const auto mainLoop = session.links_.runtime.mainLoop;
  session.links_.video.subscribeReceiverVideo(receiver, generation, current, subscriptions, ingress);
  session.links_.audio.wireReceiverAudio(receiver, generation, current, subscriptions, ingress);
  subscriptions.push_back(receiver.timecodeReceived().subscribe(
      [weakSession, generation, current, mainLoop](const color::TimecodeMessage& message) {
        // The message is copied into the task because the reference is good only during the
        // callback. The weak pointer is locked when the task runs, so a session that ends between
        // the two drops the timecode quietly.
        mainLoop->post([weakSession, generation, current, message] {
          if (const auto session = weakSession.lock())
            session->handleReceiverTimecode(message, generation, current);
        });
      }));
  subscriptions.push_back(receiver.colorMetadataReceived().subscribe(
      [weakSession, generation, current, ingress](const color::ColorMetadataMessage& message) {
        // Only the message's configuration travels on. It goes through the same ingress queue that
        // was handed to the video and audio roads above, not through the main loop as timecode
        // does.
        ingress->post([weakSession, generation, current, configuration = message.configuration] {
          if (const auto session = weakSession.lock())
            session->links_.video.acceptColourMessage(configuration, generation, current);
        });
      }));
}

// Unlike the overload above, this one subscribes video and audio only. startJoinColourReceiver
// adds timecode and colour metadata itself in its steps 8 and 9; subscribing them here as well
// would deliver each message twice.
void subscribeReceiverMedia(PlayerSession& session, transport::ColourStreamReceiver& receiver, std::uint64_t generation,
                            const platform::Uuid& attempt, std::vector<platform::Subscription>& subscriptions) {
  const std::optional<platform::Uuid> current = attempt;
  const auto ingress = session.links_.runtime.mediaIngressQueue;
  // Each decoded frame tells the receiver its direct path carries usable
  // video: the stall rule counts from the last one.
  const std::weak_ptr<transport::ColourStreamReceiver> weakReceiver = receiver.weak_from_this();
  // A function that makes functions: the video road calls the outer one to obtain a callback, and
  // that callback confirms the decoded video. Both hold the receiver weakly, so a callback left
  // over in the video road neither keeps the receiver alive nor fails once it is gone.
  const std::function<std::function<void()>()> onDecoded = [weakReceiver]() -> std::function<void()> {
    return [weakReceiver] {
      if (const auto target = weakReceiver.lock()) target->confirmDecodedDirectVideo();
    };
  };
  session.links_.video.subscribeReceiverVideo(receiver, generation, current, subscriptions, ingress, onDecoded);
  session.links_.audio.wireReceiverAudio(receiver, generation, current, subscriptions, ingress);
}

// The receiver numbers the publisher's stream; a description belongs to the
// number it published last (both are published on its network loop, where
// `latestStream` is read and written). The audio road drops packets after a
// new number until that stream's description has configured it.
void subscribeReceiverStreamDescriptions(PlayerSession& session, transport::ReceivedProgramme& receiver,
                                         std::uint64_t generation, const platform::Uuid& attempt,
                                         std::function<void(const transport::StreamMetadata&)> handler,
                                         std::vector<platform::Subscription>& subscriptions) {
  const std::weak_ptr<PlayerSession> weakSession = session.self_;
  const std::optional<platform::Uuid> current = attempt;
  const auto ingress = session.links_.runtime.mediaIngressQueue;
  // This has to come before the metadata subscription, whose callback captures the returned
  // pointer and reads the current number through it.
  const auto latestStream =
      session.links_.audio.wireStreamChanges(receiver, generation, current, subscriptions, ingress);
  subscriptions.push_back(
      receiver.metadataReceived().subscribe([ingress, handler = std::move(handler), weakSession, generation, current,
                                             latestStream](const transport::StreamMetadata& metadata) {
        // The stream number is copied out while the description is being published, not when the
        // queued work runs. If the description of stream 4 is queued and stream 5 is announced
        // before the queue gets to it, the work still marks 4 and leaves 5 undescribed.
        ingress->post([handler, metadata, weakSession, generation, current, stream = *latestStream] {
          // The handler goes first because marking the stream is what lets its audio packets
          // through; in the other order packets could pass before the description was applied. The
          // handler is called even if the session is gone, while the marking needs the session.
          handler(metadata);
          if (const auto session = weakSession.lock())
            session->links_.audio.markAudioStreamDescribed(generation, current, stream);
        });
      }));
}

// First half of a relay join: the receiver is created and listens for descriptions and to the
// room, but does not connect. It is not stored in `state()` yet, so the caller should hold the
// returned pointer until it passes it to startJoinRelayReceiver with the same generation and
// attempt.
std::shared_ptr<transport::QUICRelayReceiver> PlayerSession::makeJoinRelayReceiver(
    const std::shared_ptr<platform::room::Room>& room, const std::string& topic, std::uint64_t generation,
    const platform::Uuid& attempt) {
  auto receiver = makeWiringRelayReceiver(links_.runtime);
  // The description handler ends up in a subscription on this same receiver. A strong pointer in
  // it would make the receiver hold itself alive until that subscription ended.
  const std::weak_ptr<transport::QUICRelayReceiver> weakReceiver = receiver;
  auto handler = makeStreamDescriptionHandler(
      room, topic, generation, attempt, StreamDescriptionKeyframePath::relay, [weakReceiver](std::string reason) {
        if (const auto target = weakReceiver.lock()) target->requestKeyframe(std::move(reason));
      });
  subscribeReceiverStreamDescriptions(*this, *receiver, generation, attempt, std::move(handler), state().cancellables);
  // Added once the description subscription is in place, so that nothing the room delivers through
  // the delegate comes ahead of it.
  room->addDelegate(receiver->roomDelegate());
  return receiver;
}

// Second half of a relay join. Limits, callbacks and subscriptions are all set before `connect`,
// the last call, so the first state change, failure or frame already finds its handler.
void PlayerSession::startJoinRelayReceiver(const std::shared_ptr<transport::QUICRelayReceiver>& receiver,
                                           const std::shared_ptr<platform::room::Room>& room, const std::string& topic,
                                           std::string relayURL, std::string token, std::string roomName,
                                           std::uint64_t generation, const platform::Uuid& attempt) {
  const std::weak_ptr<PlayerSession> weakSelf = self_;
  const std::weak_ptr<transport::QUICRelayReceiver> weakReceiver = receiver;
  receiver->setPartialFrameTimeout(kWiringPartialFrameTimeoutSeconds);
  // The player waits 0.2 s for a gap instead of the receiver's default,
  // with at most 16 frames and 16 MiB held back meanwhile.
  receiver->setVideoReorderLimits(kWiringVideoReorderFrames, kWiringVideoReorderBytes,
                                  kWiringVideoReorderTimeoutSeconds);
  // The callback holds the room strongly and the session weakly. The request runs as a task on the
  // main loop; once the task has locked the session, it keeps it alive until the publication has
  // finished.
  receiver->setOnKeyframeNeeded([weakSelf, room, topic, loop = links_.runtime.mainLoop] {
    launchIsolatedTask(*loop, [weakSelf, room, topic]() -> asio::awaitable<void> {
      const auto self = weakSelf.lock();
      if (!self) co_return;
      auto publication = self->publishNativeKeyframeRequest(room, topic);
      co_await std::move(publication);
    });
  });
  // The host keeps this request for the video side to use, and it must not extend the receiver's
  // life, hence the weak pointer. The colour join fills the same slot with its own version.
  host_.setDecodeRecoveryKeyframeRequest([weakReceiver] {
    if (const auto target = weakReceiver.lock()) target->requestKeyframe(std::string(kWiringDecodeRecoveryReason));
  });
  // From here on the statistics task finds the relay receiver: sampleStatsTransport looks at this
  // field before the colour one, and the picture watchdog works only while it is set.
  state().quicRelayReceiver = receiver;
  // A failure is recorded under the attempt alone; the pipeline generation is not passed on.
  receiver->setOnFailure([weakSelf, attempt](const transport::QELTransportFailure& failure) {
    if (const auto self = weakSelf.lock()) self->recordTransportFailure(failure.description(), attempt);
  });
  subscribeReceiverMedia(*this, *receiver, generation, attempt, state().cancellables);
  // The reconnect total is read inside the callback, so it belongs to the moment of this state
  // change and not to the later time when the session deals with it. If either the session or the
  // receiver is gone, the change is dropped.
  receiver->setOnStateChange([weakSelf, weakReceiver, generation, attempt](transport::QUICRelayReceiverState state) {
    const auto self = weakSelf.lock();
    const auto target = weakReceiver.lock();
    if (!self || !target) return;
    self->handleRelayConnectionState(state, generation, attempt, reconnectReasonTotal(*target));
  });
  receiver->connect(std::move(relayURL), std::move(token), std::move(roomName));
}

// The whole colour join in one method: it creates the receiver, stores it, wires it in the
// numbered steps and starts it last, so no callback is missing when the first event arrives. The
// relay address and token may be absent.
void PlayerSession::startJoinColourReceiver(const std::shared_ptr<platform::room::Room>& room, const std::string& topic,
                                            std::optional<std::string> relayURL, std::optional<std::string> token,
                                            std::string roomName, std::uint64_t generation,
                                            const platform::Uuid& attempt) {
  const std::weak_ptr<PlayerSession> weakSelf = self_;
  const std::optional<platform::Uuid> current = attempt;
  // `confirmsDecodedVideo` goes together with the decoded-frame callbacks that
  // subscribeReceiverMedia gives to the video road: they supply the confirmations. The address,
  // token and room name are moved in and must not be used below.
  auto receiver = transport::ColourStreamReceiver::make({.room = room,
                                                         .relayURL = std::move(relayURL),
                                                         .relayToken = std::move(token),
                                                         .roomName = std::move(roomName),
                                                         .confirmsDecodedVideo = true,
                                                         .p2pWindowSeconds = kWiringColourP2PWindowSeconds},
                                                        colourReceiverServices(links_.runtime));
  const std::weak_ptr<transport::ColourStreamReceiver> weakReceiver = receiver;
  state().colourStreamReceiver = receiver;
  receiver->setPartialFrameTimeout(kWiringPartialFrameTimeoutSeconds);
  // 1: the route is read when the change is applied.
  receiver->setOnModeChange(
      [weakSelf, weakReceiver, generation, current](transport::HybridTransportMode mode, const std::string&) {
        const auto self = weakSelf.lock();
        if (!self) return;
        // The session gets a function instead of a value. If the receiver has gone by the time it
        // is called, the route reads as `awaitingP2P`.
        auto route = [weakReceiver] {
          const auto target = weakReceiver.lock();
          return target ? target->route() : transport::ColourReceiverRoute::awaitingP2P;
        };
        self->handleColourModeChange(mode, std::move(route), generation, current);
      });
  // 2
  receiver->setOnTerminalFailure([weakSelf, generation, attempt](const std::string& message) {
    if (const auto self = weakSelf.lock()) self->handleColourTerminalFailure(message, generation, attempt);
  });
  // 3: the colour receiver's keyframe requests to the sender go through the
  // room's control topic from the main loop.
  receiver->setKeyframeRequestPublisher([weakSelf, room, topic, loop = links_.runtime.mainLoop](const std::string&) {
    // The reason given by the receiver is ignored: the published request carries only the room and
    // topic.
    launchIsolatedTask(*loop, [weakSelf, room, topic]() -> asio::awaitable<void> {
      const auto self = weakSelf.lock();
      if (!self) co_return;
      auto publication = self->publishNativeKeyframeRequest(room, topic);
      co_await std::move(publication);
    });
  });
  // 4
  host_.setDecodeRecoveryKeyframeRequest([weakReceiver, loop = links_.runtime.mainLoop] {
    // Here the request hops to the main loop before it touches the receiver, while the relay
    // version calls its receiver directly on the caller's thread. The weak pointer is locked in
    // the task, so a receiver released in the meantime is skipped.
    launchIsolatedTask(*loop, [weakReceiver] {
      if (const auto target = weakReceiver.lock()) target->requestKeyframe(std::string(kWiringDecodeRecoveryReason));
    });
  });
  // 5 and 6
  auto& cancellables = state().cancellables;
  subscribeReceiverMedia(*this, *receiver, generation, attempt, cancellables);
  // 7
  auto handler = makeStreamDescriptionHandler(
      room, topic, generation, attempt, StreamDescriptionKeyframePath::hybrid, [weakReceiver](std::string reason) {
        if (const auto target = weakReceiver.lock()) target->requestKeyframe(reason);
      });
  const auto ingress = links_.runtime.mediaIngressQueue;
  const auto mainLoop = links_.runtime.mainLoop;
  // Descriptions are handled on the ingress queue as in a relay join, but without a stream number:
  // this path neither calls wireStreamChanges nor marks the audio stream as described.
  cancellables.push_back(
      receiver->metadataReceived().subscribe([ingress, handler](const transport::StreamMetadata& metadata) {
        ingress->post([handler, metadata] { handler(metadata); });
      }));
  // 8
  cancellables.push_back(receiver->timecodeReceived().subscribe(
      [weakSelf, generation, current, mainLoop](const color::TimecodeMessage& message) {
        mainLoop->post([weakSelf, generation, current, message] {
          if (const auto self = weakSelf.lock()) self->handleReceiverTimecode(message, generation, current);
        });
      }));
  // 9
  cancellables.push_back(receiver->colorMetadataReceived().subscribe(
      [weakSelf, generation, current, ingress](const color::ColorMetadataMessage& message) {
        ingress->post([weakSelf, generation, current, configuration = message.configuration] {
          if (const auto self = weakSelf.lock())
            self->links_.video.acceptColourMessage(configuration, generation, current);
        });
      }));
  // 10
  cancellables.push_back(
      receiver->timecodeReceived().subscribe([weakSelf, current, mainLoop](const color::TimecodeMessage& message) {
        // A second subscription to the same timecode, so each message posts two tasks to the main
        // loop. This one carries the attempt without the generation, so handleAttemptTimecode
        // cannot tell pipelines of one attempt apart, as the handler in step 8 can.
        mainLoop->post([weakSelf, current, message] {
          if (const auto self = weakSelf.lock()) self->handleAttemptTimecode(message, current);
        });
      }));
  // Without relay values the direct path runs alone.
  receiver->start();
}

}  // namespace qel::app
