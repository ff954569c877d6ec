// A hybrid stream receiver on virtual time: the viewer's room holds it, its
// transport has scripted children and keeps what it finds the network with
// local, and records reach it as the transport delivers them (through the
// transport's onDataReceived). A streamer and a third participant share the
// room. Every output and log line of the receiver is collected; the parse
// queue and the main loop are one ManualExecutor.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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
#include "transport/hybrid/hybrid_room_fixture.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport::hybrid_stream_test {

using Bytes = std::vector<std::uint8_t>;
using Messages = std::vector<std::string>;

// Copies the characters alone, with no terminating zero.
inline Bytes textBytes(const std::string& text) { return {text.begin(), text.end()}; }

// Byte i is seed + 7i modulo 256: seed 1 gives 1, 8, 15. As 7 is odd, no value repeats within 256
// bytes, so swapped or shifted chunks show up in a comparison.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// A video chunk record: the 25-byte header (type byte first), then the payload.
inline Bytes chunkRecord(std::uint32_t frameId, int index, int total, bool key, std::uint32_t totalSize,
                         const Bytes& payload, std::uint64_t timestamp = 1000) {
  // The total size passed on is that of the whole frame, not of this chunk's payload. Index and
  // total are narrowed to 16 bits. A four-byte payload gives a record of 29 bytes.
  Bytes packet(videoChunkHeaderSize + payload.size());
  video_chunk_write_packet(packet.data(), packet.size(), frameId, static_cast<std::uint16_t>(index),
                           static_cast<std::uint16_t>(total), key ? 1 : 0, 0, timestamp, totalSize, payload.data(),
                           payload.size());
  return packet;
}

// A whole frame cut into `total` chunks of equal size (the last takes the rest).
inline std::vector<Bytes> frameChunks(std::uint32_t frameId, bool key, const Bytes& frame, int total,
                                      std::uint64_t timestamp = 1000) {
  std::vector<Bytes> chunks;
  // Integer division, so the remainder goes to the last chunk: 10 bytes in 3 chunks become 3, 3
  // and 4. The total must be at least 1, and if it exceeds the frame's size, all chunks but the
  // last are empty.
  const std::size_t each = frame.size() / static_cast<std::size_t>(total);
  for (int i = 0; i < total; ++i) {
    const auto begin = frame.begin() + static_cast<std::ptrdiff_t>(each * static_cast<std::size_t>(i));
    const auto end = i + 1 == total ? frame.end() : begin + static_cast<std::ptrdiff_t>(each);
    chunks.push_back(
        chunkRecord(frameId, i, total, key, static_cast<std::uint32_t>(frame.size()), Bytes(begin, end), timestamp));
  }
  return chunks;
}

// Prepends the record type 0x04 and the kind: kind 1 with the single byte 9 gives 0x04, 0x01,
// 0x09.
inline Bytes sideband(std::uint8_t kind, const Bytes& message) {
  Bytes record{0x04, kind};
  record.insert(record.end(), message.begin(), message.end());
  return record;
}

// A frame without data reads as empty, so a test can compare bytes without checking the pointer
// first.
inline Bytes frameBytes(const core::ReceivedVideoFrame& frame) { return frame.data ? *frame.data : Bytes{}; }

// A test calls start(), feeds records through deliver() or room messages through publish(), and
// then reads the collecting members. Those helpers run the loop to idle, so the results are
// complete when they return.
class HybridStreamFixture : public ::testing::Test {
 protected:
  using Room = platform::room::Room;

  // All three participants are in the room before the receiver is built on the viewer's. The
  // outputs are subscribed to before start(), so nothing the receiver emits from then on is
  // missed.
  HybridStreamFixture() {
    service->createRoom(kRoom);
    viewer = join("viewer");
    streamer = join("streamer");
    third = join("third");
    streamer->addDelegate(streamerEvents);
    third->addDelegate(thirdEvents);
    receiver = HybridStreamReceiver::make(
        viewer, {},
        {.mainLoop = &loop,
         .parseQueue = std::shared_ptr<platform::RunLoop>(&loop, [](platform::RunLoop*) {}),
         .transport = {.mainLoop = &loop,
                       .factory = factory,
                       .pathMonitorQueue = &loop,
                       .pathSources = [] { return std::make_unique<hybrid_fakes::QuietPathSource>(); },
                       .discovery = discovery.discovery()}});
    receiver->setOnKeyframeNeeded([this] { ++keyframeNeeds; });
    subscriptions.push_back(receiver->videoFrameReceived().subscribe([this](auto& f) { frames.push_back(f); }));
    subscriptions.push_back(receiver->audioFrameReceived().subscribe([this](auto& a) { audio.push_back(a); }));
    subscriptions.push_back(receiver->metadataReceived().subscribe([this](auto& m) { descriptions.push_back(m); }));
    subscriptions.push_back(receiver->colorMetadataReceived().subscribe([this](auto& c) { colours.push_back(c); }));
    subscriptions.push_back(receiver->timecodeReceived().subscribe([this](auto& t) { timecodes.push_back(t); }));
    subscriptions.push_back(receiver->streamEnded().subscribe([this] { events.push_back("streamEnded"); }));
  }
  // Work posted by stopReceiving() runs while the receiver still exists, and work posted by its
  // release runs before the fixture's members go.
  ~HybridStreamFixture() override {
    receiver->stopReceiving();
    loop.runUntilIdle();
    receiver.reset();
    loop.runUntilIdle();
  }

  // Started and bound to the streamer, with the log emptied.
  void start() {
    // Receiving begins before the streamer is accepted, and the identity is the one it joined
    // under. Only the log is emptied; collected frames and counters are left as they are.
    receiver->startReceiving();
    receiver->acceptConnection("streamer");
    loop.runUntilIdle();
    log.messages().clear();
  }

  // Fails the test at once if the connection did not succeed, naming the participant. The callback
  // may refer to the local flag because the loop runs to idle before the function returns.
  std::shared_ptr<Room> join(const std::string& identity) {
    const std::string token = "token-" + identity;
    service->registerGrant(token, {.room = kRoom, .identity = identity});
    auto room = Room::create(link, &loop);
    bool connected = false;
    room->connect(platform::room::LoopbackRoom::kUrl, token, {},
                  [&](platform::room::RoomResult<void> result) { connected = result.has_value(); });
    loop.runUntilIdle();
    EXPECT_TRUE(connected) << identity;
    return room;
  }

  // Delivered by the transport, and run.
  void deliver(const Bytes& record) {
    receiver->transport()->onDataReceived(record);
    loop.runUntilIdle();
  }
  // The loop runs after every record, so they are handled one at a time and not as a batch.
  void deliverAll(const std::vector<Bytes>& records) {
    for (const auto& record : records) deliver(record);
  }

  // Published by `from` into the room, and run.
  void publish(const std::shared_ptr<Room>& from, const std::string& topic, const Bytes& payload) {
    // Stays false if the publish fails or its callback never comes, so both cases fail the test
    // with the topic's name.
    bool sent = false;
    from->localParticipant()->publishData(payload, {topic, true, {}},
                                          [&](platform::room::RoomResult<void> result) { sent = result.has_value(); });
    loop.runUntilIdle();
    EXPECT_TRUE(sent) << topic;
  }

  // The cast drops any fraction smaller than one tick of the platform's duration, so a time right
  // on a deadline can land just short of it.
  void advanceSeconds(double seconds) {
    loop.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
    loop.runUntilIdle();
  }

  // Keeps the order of delivery and any duplicates, so a test can check both.
  std::vector<std::uint32_t> frameIds() const {
    std::vector<std::uint32_t> ids;
    for (const auto& frame : frames) ids.push_back(frame.frameId);
    return ids;
  }

  static constexpr const char* kRoom = "session";

  // First among the members and so destroyed last; the rooms, discovery, factory and receiver
  // below are all given it.
  platform::ManualExecutor loop;
  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
  hybrid_fakes::LocalDiscovery discovery{loop};
  std::shared_ptr<hybrid_fakes::ScriptedHybridFactory> factory =
      std::make_shared<hybrid_fakes::ScriptedHybridFactory>(&loop);
  std::shared_ptr<Room> viewer;
  std::shared_ptr<Room> streamer;
  std::shared_ptr<Room> third;
  std::shared_ptr<test_support::RoomEventRecorder> streamerEvents = std::make_shared<test_support::RoomEventRecorder>();
  std::shared_ptr<test_support::RoomEventRecorder> thirdEvents = std::make_shared<test_support::RoomEventRecorder>();
  // Takes in the receiver's log from before it is built; start() drops what the setup wrote.
  test_support::LogCapture log{transportLogger(TransportLoggerOwner::hybridStreamReceiver)};
  std::shared_ptr<HybridStreamReceiver> receiver;

  int keyframeNeeds = 0;
  // These lists grow from construction on and no helper here empties them, so a test that checks a
  // later phase has to clear them or allow for earlier entries.
  std::vector<core::ReceivedVideoFrame> frames;
  std::vector<AudioFrame> audio;
  std::vector<StreamMetadata> descriptions;
  std::vector<color::ColorMetadataMessage> colours;
  std::vector<color::TimecodeMessage> timecodes;
  std::vector<std::string> events;
  std::vector<platform::Subscription> subscriptions;
};

}  // namespace qel::transport::hybrid_stream_test
