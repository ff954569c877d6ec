#include "services/streamer/sending_road_link.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "color/timecode_message.hpp"
#include "platform/runtime/sleep.hpp"
#include "services/streamer/sending_road_room_control.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services::streamer {

using namespace std::chrono_literals;

SendingRoadLink::SendingRoadLink(platform::SerialQueue& main) : main_(main) {}

SendingRoadLink::~SendingRoadLink() { close(); }

std::expected<void, SendingRoadError> SendingRoadLink::open(SendingRoadLinkOptions options,
                                                            std::shared_ptr<platform::room::Room> room,
                                                            TransportService::ModeChangeHandler onMode) {
  options_ = std::move(options);
  room_ = std::move(room);
  service_ =
      TransportService::make({.mainLoop = &main_, .transport = options_.transports, .receiverParseQueue = nullptr});
  // Before the sender exists: its first mode (the relay's) is not missed.
  if (onMode) service_->setOnModeChange(std::move(onMode));
  main_.sync([&] {
    sender_ =
        service_->createSender(room_, options_.sessionType, options_.transport, options_.relayUrl, options_.relayToken);
  });
  // Players in an editorial room ask on the editorial rooms' control topic.
  roomControl_ = std::make_shared<SendingRoadRoomControl>(sender_);
  room_->addDelegate(roomControl_);
  // No viewer joins the session's room to start the transport's tiers from:
  // the relay tier is opened before the stream starts.
  auto relay = platform::spawn(main_, sender_->transport()->attemptQUICRelay());
  relay.join();
  if (!relay.result() || !relay.result().value()) return std::unexpected(relayRefused());
  return {};
}

SendingRoadError SendingRoadLink::relayRefused() const {
  return SendingRoadError{1, fmt::format("relay {} refused the publisher or cannot be reached (room {})",
                                         options_.relayUrl, options_.relayRoom)};
}

std::expected<void, SendingRoadError> SendingRoadLink::startStream(const transport::StreamMetadata& description,
                                                                   const transport::ColorConfig& colour) {
  auto streaming = platform::spawn(main_, sender_->startStream(description));
  streaming.join();
  if (!streaming.result()) return std::unexpected(relayRefused());
  if (auto message = colorMetadataMessage(colour).encoded()) {
    auto sent = platform::spawn(main_, sender_->sendColorMetadata(std::move(*message)));
    sent.join();
  }
  return {};
}

void SendingRoadLink::publish(const transport::StreamMetadata& description, const transport::ColorConfig& colour) {
  auto message = colorMetadataMessage(colour).encoded();
  auto published =
      platform::spawn(main_, [sender = sender_, description, message = std::move(message)]() -> asio::awaitable<void> {
        try {
          auto metadata = sender->sendMetadata(description);
          co_await std::move(metadata);
          if (message) {
            auto sent = sender->sendColorMetadata(*message);
            co_await std::move(sent);
          }
        } catch (const std::exception&) {
          // The once-a-second re-send (or a viewer's request) gives it again.
        }
      });
  published.join();
}

void SendingRoadLink::sendTimecode(const core::SMPTETimecode& timecode) {
  const auto message = color::TimecodeMessage(timecode, color::TimecodeSource::software).encoded();
  if (!message) return;
  (void)sender_->sendTimecodePacket(*message);
  (void)platform::spawn(main_, [sender = sender_, message = *message]() -> asio::awaitable<void> {
    auto publication = sender->sendTimecode(message);
    co_await std::move(publication);
  });
}

void SendingRoadLink::startSideDataResend() {
  if (!options_.resendSideData || resend_) return;
  resend_ = platform::spawn(main_, [this]() -> asio::awaitable<void> {
    for (;;) {
      auto pause = platform::sleepFor(main_, 1s);
      co_await std::move(pause);
      std::optional<transport::StreamMetadata> metadata;
      {
        auto& state = sender_->state();
        const std::lock_guard lock(state.lock);
        if (state.isStreaming) metadata = state.metadata;
      }
      if (!metadata) continue;
      try {
        auto description = sender_->sendMetadata(std::move(*metadata));
        co_await std::move(description);
        // Read only now: a description published meanwhile came with its
        // own colour message, which an older copy must not follow (nor
        // replace as the one kept for re-sending).
        std::optional<std::vector<std::uint8_t>> colour;
        {
          auto& state = sender_->state();
          const std::lock_guard lock(state.lock);
          colour = state.colorMetadata;
        }
        if (colour) {
          auto message = sender_->sendColorMetadata(std::move(*colour));
          co_await std::move(message);
        }
      } catch (const std::exception&) {
        // The next second tries again; the stream itself goes on.
      }
    }
  });
}

void SendingRoadLink::drain(std::chrono::steady_clock::duration limit) {
  if (!sender_) return;
  // Once a session, at its end: a bounded look every few milliseconds is
  // cheaper than a notification the relay leg does not give.
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto holding = [this] {
    {
      auto& state = sender_->state();
      const std::lock_guard lock(state.lock);
      // A picture the send loop has taken is in neither queue until the
      // transport holds it.
      if (!state.pendingFrames.empty() || state.videoSendInFlight) return true;
    }
    const auto relay = sender_->transport()->currentRelayTransport();
    if (relay && relay->pendingSends() > 0) return true;
    // A record QUIC took may still be lost on the way: the connection's
    // close would overtake its resend.
    if (relay && relay->unacknowledgedBytes().value_or(0) > 0) return true;
    return sender_->isBackpressured();
  };
  while (holding() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

void SendingRoadLink::close(const std::function<void()>& beforeTeardown) {
  if (closed_) return;
  closed_ = true;
  // No mode reaches the session while it is taken apart.
  if (service_) service_->setOnModeChange({});
  if (resend_) {
    resend_->cancel();
    resend_->join();
  }
  if (roomControl_) room_->removeDelegate(roomControl_.get());
  if (sender_) {
    main_.sync([&] {
      if (beforeTeardown) beforeTeardown();
      service_->teardown();
      sender_->transport()->shutdown();
    });
  }
}

}  // namespace qel::services::streamer
