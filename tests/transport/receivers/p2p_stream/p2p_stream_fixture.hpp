// A room-topic stream receiver in a loopback room on virtual time: the
// viewer's room holds the receiver, a streamer (the service set its role)
// and any other clients publish into the same room, and every output and log
// line of the receiver is collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/log_capture.hpp"
#include "support/room_event_recorder.hpp"
#include "transport/receivers/p2p_stream/p2p_stream_receiver.hpp"
#include "transport/transport_loggers.hpp"

namespace qel::transport::p2p_stream_test {

using Bytes = std::vector<std::uint8_t>;

// Appends the lowest `width` bytes of the value, highest first; anything above them is cut off.
// The value 1234 in four bytes gives 00 00 04 D2. The width must be 1 to 8, since a 64-bit value
// cannot be shifted by 64 or more.
inline void putBE(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A legacy chunk: the 24-byte header, then the payload.
inline Bytes legacyChunk(std::uint32_t frameId, int index, int total, bool key, std::uint64_t timestamp,
                         std::uint32_t totalSize, const Bytes& payload) {
  // Nothing is checked against anything else: the index may lie past the total and totalSize may
  // differ from the payload, which lets tests build contradictory headers. Index and total are cut
  // to 16 bits.
  Bytes out;
  putBE(out, frameId, 4);
  putBE(out, static_cast<std::uint64_t>(index), 2);
  putBE(out, static_cast<std::uint64_t>(total), 2);
  out.push_back(key ? 0x01 : 0x00);
  out.insert(out.end(), {0x07, 0x00, 0x00});  // stream id and reserved: not read
  putBE(out, timestamp, 8);
  putBE(out, totalSize, 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The legacy audio packet in the form with a sequence number.
inline Bytes sequencedAudio(std::uint32_t sequence, std::uint64_t timestamp, const Bytes& payload) {
  // The header is 4 + 8 + 4 = 16 bytes, so a payload of 4 makes a packet of 20. The form without a
  // sequence number has a header of 12.
  Bytes out;
  putBE(out, sequence, 4);
  putBE(out, timestamp, 8);
  putBE(out, payload.size(), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// String iterators do not convert to bytes, so the braces select the range constructor. No
// terminating zero is added.
inline Bytes textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Bytes rise by 7 and wrap at 256: seed 3 gives 3, 10, 17. A shorter pattern is the beginning of a
// longer one with the same seed, so it can serve as the expected result of a cut.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Tests get a connected viewer and streamer and a receiver that is subscribed to but not started.
// The callbacks hold a plain `this`, so they must not run after the fixture is gone.
class P2PStreamFixture : public ::testing::Test {
 protected:
  using Room = platform::room::Room;

  P2PStreamFixture() {
    // The room has to exist before anyone joins it, and the viewer has to be connected before the
    // receiver is created on its room.
    service->createRoom(kRoom);
    viewer = join("viewer", {}, {});
    streamer = join("streamer", {}, {{"qel.role", "streamer"}});
    streamer->addDelegate(streamerEvents);
    receiver = P2PStreamReceiver::create(viewer, executor);
    // push_back copies each result into the fixture, so a test can look at it after the callback
    // has returned.
    subscriptions.push_back(receiver->videoFrameReceived().subscribe([this](auto& f) { frames.push_back(f); }));
    subscriptions.push_back(receiver->audioFrameReceived().subscribe([this](auto& a) { audio.push_back(a); }));
    subscriptions.push_back(receiver->metadataReceived().subscribe([this](auto& m) { descriptions.push_back(m); }));
    subscriptions.push_back(receiver->colorMetadataReceived().subscribe([this](auto& c) { colours.push_back(c); }));
    subscriptions.push_back(receiver->timecodeReceived().subscribe([this](auto& t) { timecodes.push_back(t); }));
    subscriptions.push_back(receiver->streamEnded().subscribe([this] { events.push_back("streamEnded"); }));
  }

  // Started, with its start line taken out of the log.
  void start() {
    receiver->startReceiving();
    log.messages().clear();
  }

  std::shared_ptr<Room> join(const std::string& identity, platform::room::ParticipantPermissions permissions,
                             platform::room::ParticipantAttributes attributes) {
    const std::string token = "token-" + identity;
    // The grant is what ties the token to an identity and a room, so it is registered before the
    // connection that presents the token.
    service->registerGrant(token, {kRoom, identity, identity, std::move(attributes), permissions});
    auto room = Room::create(link, &executor);
    bool connected = false;
    room->connect(platform::room::LoopbackRoom::kUrl, token, {false, 3},
                  [&](platform::room::RoomResult<void> result) { connected = result.has_value(); });
    // The connect callback writes to a local by reference. Running the executor here lets it
    // finish before the function returns and before the result is checked.
    executor.runUntilIdle();
    EXPECT_TRUE(connected) << identity;
    return room;
  }

  // Published by `from` into the room, and everything that follows run.
  void publish(const std::shared_ptr<Room>& from, const std::string& topic, const Bytes& payload) {
    bool sent = false;
    from->localParticipant()->publishData(payload, {topic, true, {}},
                                          [&](platform::room::RoomResult<void> result) { sent = result.has_value(); });
    // As in join(), the callback refers to a local and has to run before this returns.
    executor.runUntilIdle();
    EXPECT_TRUE(sent) << topic;
  }

  // Handed to the receiver by its owner, and run.
  void send(const std::string& topic, const Bytes& payload) {
    receiver->receiveData(payload, topic);
    executor.runUntilIdle();
  }

  // Only the virtual clock moves, so long timeouts cost no real waiting. Calls add up: 0.9 and
  // then 0.2 make a frame 1.1 seconds old.
  void advanceSeconds(double seconds) {
    executor.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }

  static constexpr const char* kRoom = "stage";

  platform::ManualExecutor executor;
  // Members are built in the order they are declared, so the service must stay above the link that
  // is made from it.
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  std::shared_ptr<Room> viewer;
  std::shared_ptr<Room> streamer;
  std::shared_ptr<test_support::RoomEventRecorder> streamerEvents = std::make_shared<test_support::RoomEventRecorder>();
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::p2pStreamReceiver)};
  std::shared_ptr<P2PStreamReceiver> receiver;

  std::vector<core::ReceivedVideoFrame> frames;
  std::vector<AudioFrame> audio;
  std::vector<StreamMetadata> descriptions;
  std::vector<color::ColorMetadataMessage> colours;
  std::vector<color::TimecodeMessage> timecodes;
  std::vector<std::string> events;
  // Declared last and so destroyed first, while the receiver and the lists that the callbacks
  // write to still exist.
  std::vector<platform::Subscription> subscriptions;
};

// A frame without data reads as empty, so a comparison cannot tell it from a frame with an empty
// buffer.
inline Bytes frameBytes(const core::ReceivedVideoFrame& frame) { return frame.data ? *frame.data : Bytes{}; }

}  // namespace qel::transport::p2p_stream_test
