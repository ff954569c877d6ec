// Publisher -> local relay -> receivers, every hop real QUIC on 127.0.0.1,
// both native libraries driven through their C interfaces only. The
// publishing and the fast receiving side each go through a fault proxy that
// loses 2 % of the datagrams in each direction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "qel_native_relay_publisher.h"
#include "qel_native_transport_core.h"
#include "relay/local_relay.hpp"
#include "platform/data/json_object_reader.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRoom = "e2e-room";
constexpr const char* kPublisherToken = "publisher-secret";
constexpr const char* kSubscriberToken = "subscriber-secret";
constexpr auto kWait = 30s;

void putU32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void putU64(Bytes& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}
std::uint32_t getU32(const Bytes& in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
         std::uint32_t{in[at + 3]};
}

// The payload byte at `i` of frame `id`: a receiver can check every byte.
std::uint8_t patternByte(std::uint32_t id, std::size_t i) {
  return static_cast<std::uint8_t>((id * 131u + i * 7u + (i >> 11)) & 0xFF);
}

// One video frame as a single-chunk relay record.
Bytes videoRecord(std::uint32_t frameId, bool keyframe, std::size_t payloadSize) {
  Bytes record(25 + payloadSize);
  record[0] = 0x01;
  putU32(record, 1, frameId);
  record[5] = 0;  // chunk index 0 ...
  record[6] = 0;
  record[7] = 0;  // ... of 1
  record[8] = 1;
  record[9] = keyframe ? 1 : 0;
  record[10] = 0;  // stream id
  putU64(record, 13, std::uint64_t{frameId} * 16'667);
  putU32(record, 21, static_cast<std::uint32_t>(payloadSize));
  for (std::size_t i = 0; i < payloadSize; ++i) record[25 + i] = patternByte(frameId, i);
  return record;
}

bool videoRecordIntact(const Bytes& record) {
  if (record.size() < 25 || record[0] != 0x01) return false;
  const auto id = getU32(record, 1);
  if (getU32(record, 21) != record.size() - 25) return false;
  for (std::size_t i = 25; i < record.size(); ++i) {
    if (record[i] != patternByte(id, i - 25)) return false;
  }
  return true;
}

// A transport audio packet (no redundancy) with a 160-byte payload.
Bytes audioRecord(std::uint32_t sequence) {
  Bytes record(18 + 160);
  record[0] = 0x02;
  putU32(record, 1, sequence);
  putU64(record, 5, std::uint64_t{sequence} * 20'000);
  putU32(record, 13, 160);
  record[17] = 0;
  for (std::size_t i = 0; i < 160; ++i) record[18 + i] = patternByte(sequence ^ 0xA5A5u, i);
  return record;
}

bool audioRecordIntact(const Bytes& record) {
  if (record.size() != 178 || record[0] != 0x02 || getU32(record, 13) != 160) return false;
  const auto sequence = getU32(record, 1);
  for (std::size_t i = 0; i < 160; ++i) {
    if (record[18 + i] != patternByte(sequence ^ 0xA5A5u, i)) return false;
  }
  return true;
}

// What one handle's callbacks saw. The callbacks copy what they keep.
struct Observer {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::uint8_t, std::string>> states;
  std::map<std::uint8_t, std::vector<Bytes>> events;
  std::chrono::milliseconds videoDelay{0};  // a slow host

  static void onState(void* context, std::uint8_t state, std::uint8_t /*mode*/, const char* reason) {
    auto* self = static_cast<Observer*>(context);
    {
      const std::lock_guard lock(self->mutex);
      self->states.emplace_back(state, reason);
    }
    self->changed.notify_all();
  }
  static void onEvent(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length) {
    auto* self = static_cast<Observer*>(context);
    if (kind == NATIVE_TRANSPORT_CORE_EVENT_VIDEO && self->videoDelay.count() > 0) {
      std::this_thread::sleep_for(self->videoDelay);
    }
    {
      const std::lock_guard lock(self->mutex);
      self->events[kind].emplace_back(data, data + length);
    }
    self->changed.notify_all();
  }
  static void onPublisherState(void* context, std::uint8_t state, const char* message) {
    onState(context, state, 0, message);
  }

  template <class Predicate>
  bool waitFor(Predicate predicate, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return predicate(*this); });
  }
  bool waitForState(std::uint8_t state) {
    return waitFor([state](const Observer& o) { return !o.states.empty() && o.states.back().first == state; });
  }
  std::string lastReason() {
    const std::lock_guard lock(mutex);
    return states.empty() ? std::string() : states.back().second;
  }
  std::vector<Bytes> eventsOf(std::uint8_t kind) {
    const std::lock_guard lock(mutex);
    return events[kind];
  }
};

struct CoreHandle {
  native_transport_core_handle* handle = native_transport_core_create();
  Observer observer;

  explicit CoreHandle(std::chrono::milliseconds videoDelay = 0ms) {
    observer.videoDelay = videoDelay;
    native_transport_core_set_state_callback(handle, &Observer::onState, &observer);
    native_transport_core_set_event_callback(handle, &Observer::onEvent, &observer);
  }
  ~CoreHandle() { native_transport_core_destroy(handle); }
  CoreHandle(const CoreHandle&) = delete;
  CoreHandle& operator=(const CoreHandle&) = delete;

  native_transport_core_stats stats() {
    native_transport_core_stats out{};
    native_transport_core_get_stats(handle, &out);
    return out;
  }
};

// A viewer that authenticates and then reads nothing: the relay's writes to
// it stall once the stream's window is spent.
class StalledViewer {
 public:
  // The relay's reply byte, or nothing when the connection failed first.
  std::optional<std::uint8_t> connect(std::uint16_t port) {
    using namespace qel::platform::quic;
    std::promise<std::optional<std::uint8_t>> reply;
    auto replied = reply.get_future();
    queue_.sync([&] {
      endpoint_ = QuicEndpoint::bind(queue_, *QuicAddress::parse("127.0.0.1", 0)).value();
      QuicClientConfiguration config;
      config.alpn = "qel-relay-sub";
      config.serverName = "127.0.0.1";
      config.trust = QuicTrust::systemStore();
      config.transport = qel::relay::relayTransportSettings();
      connection_ = endpoint_->connect(config, *QuicAddress::parse("127.0.0.1", port)).value();
      connection_->setStateHandler(
          [this, &reply, answered = false](QuicConnectionState state, const std::optional<QuicError>&) mutable {
            if (answered) return;
            if (state != QuicConnectionState::ready) {
              answered = true;
              reply.set_value(std::nullopt);
              return;
            }
            answered = true;
            auth_ = connection_->openStream(true).value();
            Bytes request{0x02, 0x00, static_cast<std::uint8_t>(std::strlen(kSubscriberToken))};
            request.insert(request.end(), kSubscriberToken, kSubscriberToken + std::strlen(kSubscriberToken));
            request.push_back(0x00);
            request.push_back(static_cast<std::uint8_t>(std::strlen(kRoom)));
            request.insert(request.end(), kRoom, kRoom + std::strlen(kRoom));
            auth_->send(request, false, [](std::expected<void, QuicError>) {});
            auth_->receive(1, 1, [&reply](std::expected<QuicReceived, QuicError> got) {
              reply.set_value(got && !got->bytes.empty() ? std::optional(got->bytes[0]) : std::nullopt);
            });
          });
    });
    if (replied.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return replied.get();
  }

  ~StalledViewer() {
    queue_.sync([&] {
      if (connection_) connection_->cancel();
      if (endpoint_) endpoint_->close();
      auth_.reset();
      connection_.reset();
      endpoint_.reset();
    });
  }

 private:
  qel::platform::SerialQueue queue_{"qel.test.stalled-viewer", "stalled-viewer"};
  std::shared_ptr<qel::platform::quic::QuicEndpoint> endpoint_;
  std::shared_ptr<qel::platform::quic::QuicConnection> connection_;
  std::shared_ptr<qel::platform::quic::QuicStream> auth_;
};

class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loss stalls a stream for a few round trips now and then; the
    // publisher's queue must not age out records meanwhile (two seconds is
    // the most it keeps them).
    ::setenv("QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS", "2000", 1);
    qel::relay::RelayOptions options;
    options.port = 0;
    ASSERT_TRUE(options.tokens.add(qel::relay::RelayRole::publisher, kRoom, kPublisherToken));
    ASSERT_TRUE(options.tokens.add(qel::relay::RelayRole::subscriber, kRoom, kSubscriberToken));
    // A subscriber that falls 3 s behind starts losing records: the stalled
    // viewer does, well within the programme and before its queue is full
    // (so keyframes still enter it and it asks for one again after each
    // loss); a viewer that a loaded machine holds off the CPU for a while
    // (2.5 s seen) does not.
    options.queueMaxAge = 3s;
    auto relay = qel::relay::LocalRelay::start(std::move(options));
    ASSERT_TRUE(relay) << relay.error();
    relay_ = std::move(*relay);
  }
  void TearDown() override { ::unsetenv("QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS"); }

  std::uint16_t lossyPort() {
    qel::platform::quic::UdpFaults faults;
    faults.lossRate = 0.02;
    faults.seed = 20261213 + proxies_++;
    auto port = relay_->addProxy(faults);
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
  }

  void connectReceiver(CoreHandle& receiver, std::uint16_t quicPort) {
    const auto url = qel::relay::LocalRelay::receiverUrl(quicPort);
    ASSERT_EQ(native_transport_core_connect_relay_receiver(receiver.handle, url.c_str(), kSubscriberToken, kRoom), 0);
    ASSERT_TRUE(receiver.observer.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED))
        << receiver.observer.lastReason();
  }

  std::unique_ptr<qel::relay::LocalRelay> relay_;
  int proxies_ = 0;
};

// Paces records at 60 frames/s with audio every 20 ms, like a live source.
struct Programme {
  static constexpr int kViewerBehind = 6;  // frames the viewer may lag
  static constexpr int kFrames = 600;  // 10 s
  static constexpr int kKeyframeInterval = 60;
  std::uint32_t audioSent = 0;

  std::function<std::string()> describe = [] { return std::string(); };
  // Called before each frame: waits until the viewer has the frames up to
  // a tenth of a second before it. A quiet machine hardly waits there; on a
  // loaded one (a sender that got 12 frames a second through) a source that
  // ran on by the clock alone would have the sender's queue shed frames
  // older than its two-second age limit, as it should for a live source,
  // and these cases count every record.
  std::function<void(int frame)> awaitViewer;

  template <class SendVideo, class SendAudio>
  void run(SendVideo sendVideo, SendAudio sendAudio, int frames = kFrames) {
    const auto start = std::chrono::steady_clock::now();
    for (int frame = 0; frame < frames; ++frame) {
      if (awaitViewer) awaitViewer(frame);
      const bool keyframe = frame % kKeyframeInterval == 0;
      ASSERT_TRUE(sendVideo(videoRecord(static_cast<std::uint32_t>(frame), keyframe, keyframe ? 200'000 : 40'000)))
          << "frame " << frame << " refused; " << describe();
      // Audio keeps pace with the picture: one 20 ms packet per 20 ms.
      while (std::int64_t{audioSent} * 20'000 < 16'667LL * (frame + 1)) sendAudio(audioRecord(audioSent++));
      const auto due = start + std::chrono::microseconds(16'667LL * (frame + 1));
      std::this_thread::sleep_until(due);
    }
  }
};

TEST_F(RelayEndToEnd, TransportCoreStreamThroughLossyPathsArrivesWholeAndInOrder) {
  CoreHandle publisher;
  ASSERT_TRUE(native_transport_core_set_relay_queue_policy(publisher.handle, 1));
  const auto publisherUrl = qel::relay::LocalRelay::publisherUrl(lossyPort());
  ASSERT_EQ(native_transport_core_connect_relay_publisher(publisher.handle, publisherUrl.c_str(), kPublisherToken,
                                                          kRoom, 1024),
            0);
  ASSERT_TRUE(publisher.observer.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED))
      << publisher.observer.lastReason();

  CoreHandle fast;
  connectReceiver(fast, lossyPort());
  StalledViewer stalled;
  ASSERT_EQ(stalled.connect(relay_->port()), std::optional<std::uint8_t>(0x01));
  EXPECT_EQ(relay_->counters().room(kRoom).subscribers, 2u);

  const std::string metadata = R"({"streamId":"e2e","name":"End to end"})";
  ASSERT_TRUE(native_transport_core_send_metadata(
      publisher.handle, reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
  Programme programme;
  programme.describe = [&] {
    char* json = native_transport_core_copy_stats_json(publisher.handle);
    std::string text = json ? json : "";
    native_transport_core_string_free(json);
    return "publisher " + publisher.observer.lastReason() + " " + text;
  };
  programme.awaitViewer = [&](int frame) {
    fast.observer.waitFor([frame](Observer& o) {
      return o.events[NATIVE_TRANSPORT_CORE_EVENT_VIDEO].size() + Programme::kViewerBehind >=
             static_cast<std::size_t>(frame);
    });
  };
  programme.run(
      [&](const Bytes& record) {
        return native_transport_core_send_video_packet(publisher.handle, record.data(), record.size());
      },
      [&](const Bytes& record) {
        native_transport_core_send_audio_packet(publisher.handle, record.data(), record.size());
      });

  // The viewer asks for a keyframe; it reaches the publisher unchanged.
  const Bytes keyframeRequest{0x06, 0x0A, 0x00};
  ASSERT_TRUE(native_transport_core_send_control(fast.handle, keyframeRequest.data(), keyframeRequest.size()));

  // Stream-carried records: every one, intact, in order.
  ASSERT_TRUE(fast.observer.waitFor([](Observer& o) {
    return o.events[NATIVE_TRANSPORT_CORE_EVENT_VIDEO].size() >= static_cast<std::size_t>(Programme::kFrames);
  })) << fast.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_VIDEO).size()
      << " video records";
  const auto video = fast.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_VIDEO);
  ASSERT_EQ(video.size(), static_cast<std::size_t>(Programme::kFrames));
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_TRUE(videoRecordIntact(video[i])) << "record " << i;
    ASSERT_EQ(getU32(video[i], 1), i) << "out of order";
  }
  const auto metadataEvents = fast.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_METADATA);
  ASSERT_EQ(metadataEvents.size(), 1u);
  EXPECT_EQ(std::string(metadataEvents[0].begin() + 2, metadataEvents[0].end()), metadata);

  // Datagram-carried audio: what arrives is intact and in sending order;
  // the rest is lost, which loss at 2 % each way keeps to a few percent on
  // a quiet machine. On a loaded one a receiver that waits for the CPU
  // overflows its socket's buffer with the video, and the datagrams in it
  // are lost too: a quarter lost is the bound, which a path that drops the
  // audio breaks.
  const auto audio = fast.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_AUDIO);
  std::int64_t previous = -1;
  for (const auto& record : audio) {
    ASSERT_TRUE(audioRecordIntact(record));
    const auto sequence = static_cast<std::int64_t>(getU32(record, 1));
    EXPECT_GT(sequence, previous);
    previous = sequence;
  }
  const auto lost = programme.audioSent - audio.size();
  std::printf("audio records lost: %u of %u\n", static_cast<unsigned>(lost), programme.audioSent);
  EXPECT_LE(lost, programme.audioSent / 4) << lost << " of " << programme.audioSent << " audio records lost";

  ASSERT_TRUE(publisher.observer.waitFor([&](Observer& o) {
    const auto& controls = o.events[NATIVE_TRANSPORT_CORE_EVENT_CONTROL];
    return std::find(controls.begin(), controls.end(), keyframeRequest) != controls.end();
  }));

  // The stalled viewer's queue at the relay shed records by the media-aware
  // policy and asked the publisher for a keyframe to recover; the request
  // reached the publisher as a control event (the last one may still be on
  // its way).
  const auto room = relay_->counters().room(kRoom);
  EXPECT_GT(room.drops, 0u);
  EXPECT_GT(room.keyframeRequests, 0u);
  EXPECT_TRUE(publisher.observer.waitFor(
      [](Observer& o) { return o.events[NATIVE_TRANSPORT_CORE_EVENT_CONTROL].size() >= 2; }))
      << publisher.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_CONTROL).size() << " control events";

  const auto sent = publisher.stats();
  EXPECT_EQ(sent.videoFramesSent, static_cast<std::uint64_t>(Programme::kFrames));
  EXPECT_EQ(sent.state, NATIVE_TRANSPORT_CORE_STATE_CONNECTED);
}

TEST_F(RelayEndToEnd, RelayPublisherLibraryFeedsATransportCoreReceiver) {
  RelayPublisherHandle* publisher = native_relay_publisher_create();
  ASSERT_NE(publisher, nullptr);
  Observer published;
  native_relay_publisher_set_state_callback(publisher, &Observer::onPublisherState, &published);
  const auto url = qel::relay::LocalRelay::publisherUrl(lossyPort());
  ASSERT_EQ(native_relay_publisher_connect(publisher, url.c_str(), kPublisherToken, kRoom, 0), 0);
  ASSERT_TRUE(published.waitForState(NATIVE_RELAY_PUBLISHER_CONNECTED)) << published.lastReason();

  CoreHandle receiver;
  connectReceiver(receiver, lossyPort());
  constexpr int kFrames = 120;
  Programme programme;
  programme.awaitViewer = [&](int frame) {
    receiver.observer.waitFor([frame](Observer& o) {
      return o.events[NATIVE_TRANSPORT_CORE_EVENT_VIDEO].size() + Programme::kViewerBehind >=
             static_cast<std::size_t>(frame);
    });
  };
  programme.run(
      [&](const Bytes& record) { return native_relay_publisher_send(publisher, record.data(), record.size()); },
      [&](const Bytes& record) { native_relay_publisher_send(publisher, record.data(), record.size()); }, kFrames);

  ASSERT_TRUE(receiver.observer.waitFor([](Observer& o) {
    return o.events[NATIVE_TRANSPORT_CORE_EVENT_VIDEO].size() >= static_cast<std::size_t>(kFrames);
  }));
  const auto video = receiver.observer.eventsOf(NATIVE_TRANSPORT_CORE_EVENT_VIDEO);
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_TRUE(videoRecordIntact(video[i]));
    ASSERT_EQ(getU32(video[i], 1), i);
  }
  NativeRelayPublisherStats stats{};
  ASSERT_TRUE(native_relay_publisher_get_stats(publisher, &stats));
  EXPECT_GE(stats.framesSent, static_cast<std::uint64_t>(kFrames));

  native_relay_publisher_disconnect(publisher);
  EXPECT_EQ(published.lastReason(), "disconnect requested");
  native_relay_publisher_destroy(publisher);
}

// Handles stopped and destroyed while records are in flight in every
// direction leave nothing behind (the sanitizer's leak check runs at exit).
TEST_F(RelayEndToEnd, StoppingAndDestroyingMidStreamLeavesNothingBehind) {
  auto publisher = std::make_unique<CoreHandle>();
  const auto url = qel::relay::LocalRelay::publisherUrl(relay_->port());
  ASSERT_EQ(native_transport_core_connect_relay_publisher(publisher->handle, url.c_str(), kPublisherToken, kRoom, 0),
            0);
  ASSERT_TRUE(publisher->observer.waitForState(NATIVE_TRANSPORT_CORE_STATE_CONNECTED));
  auto first = std::make_unique<CoreHandle>();
  auto second = std::make_unique<CoreHandle>();
  connectReceiver(*first, relay_->port());
  connectReceiver(*second, relay_->port());

  std::atomic<bool> sending{true};
  std::thread source([&] {
    for (std::uint32_t frame = 0; sending; ++frame) {
      const auto record = videoRecord(frame, frame % 30 == 0, 40'000);
      native_transport_core_send_video_packet(publisher->handle, record.data(), record.size());
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(
      first->observer.waitFor([](Observer& o) { return o.events[NATIVE_TRANSPORT_CORE_EVENT_VIDEO].size() >= 20; }));

  // One receiver goes away without a word, one disconnects first.
  first.reset();
  native_transport_core_disconnect(second->handle);
  EXPECT_EQ(second->observer.lastReason(), "disconnect requested");
  second.reset();
  sending = false;
  source.join();
  publisher.reset();

  // A publisher destroyed while connecting, too.
  CoreHandle late;
  ASSERT_EQ(native_transport_core_connect_relay_publisher(late.handle, url.c_str(), kPublisherToken, kRoom, 0), 0);
}

}  // namespace
