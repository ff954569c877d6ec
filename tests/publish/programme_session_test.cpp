// The programme on the sending side's own road over real loopback QUIC:
// ProgrammeSession (programme sources -> session orchestrator -> the real
// encoder -> the transport service's stream sender) -> LocalRelay -> the
// relay receiver. The pictures decode in their own format to the pattern
// with rising frame numbers and right check bytes, the sound arrives, and
// every picture's timecode labels a frame of the programme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <opus/opus.h>

#include "codecs/video_decoder.hpp"
#include "platform/data/base64.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "publish/frame_pattern.hpp"
#include "publish/local_publisher.hpp"
#include "publish/programme_session.hpp"
#include "received_picture.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "support/room_event_recorder.hpp"
#include "relay/local_relay.hpp"
#include "support/child_process.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::publish {
namespace programme_session_test {

using namespace std::chrono_literals;
using qel::test::eventually;  // bounded by a minute: a bound, not a timing

constexpr const char* kPublisher = "programme-session-publisher";
constexpr const char* kViewer = "programme-session-viewer";

struct SessionCase {
  const char* name;
  std::vector<std::string> arguments;
  codecs::DecoderCodec decoder;
  platform::PixelChroma chroma;
  int bitDepth;
  transport::SMAudioCodec audioCodec;
};

class ProgrammeSessionRoad : public ::testing::TestWithParam<SessionCase> {
 protected:
  void SetUp() override {
    auto started = transport::testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisher}, {relay::RelayRole::subscriber, kViewer}}, std::nullopt,
        transport::testing::LoopbackQueue::keepEveryRecord);
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
    startReceiver();
  }

  void startReceiver() {
    if (receiver_) receiver_->disconnect();
    subscriptions_.clear();
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
    receiver_ = std::make_unique<transport::QUICRelayReceiver>(
        transport::QUICRelayReceiverConfiguration{.backend = transport::QUICRelayReceiverBackend::automatic,
                                                  .programmeFeedback = true},
        std::move(services));
    subscriptions_.push_back(receiver_->videoFrameReceived().subscribe([this](const core::ReceivedVideoFrame& f) {
      const std::lock_guard lock(mutex_);
      frames_.push_back(f);
    }));
    subscriptions_.push_back(receiver_->audioFrameReceived().subscribe([this](const transport::AudioFrame& f) {
      const std::lock_guard lock(mutex_);
      ++audio_;
      lastAudioUs_ = std::max(lastAudioUs_, f.timestamp);
      sound_.push_back(f);
    }));
    subscriptions_.push_back(receiver_->metadataReceived().subscribe([this](const transport::StreamMetadata& m) {
      const std::lock_guard lock(mutex_);
      metadata_.push_back(m);
    }));
    subscriptions_.push_back(receiver_->colorMetadataReceived().subscribe([this](const color::ColorMetadataMessage& m) {
      const std::lock_guard lock(mutex_);
      colour_.push_back(m);
    }));
    subscriptions_.push_back(receiver_->timecodeReceived().subscribe([this](const color::TimecodeMessage& m) {
      const std::lock_guard lock(mutex_);
      timecodes_.push_back(m);
    }));
    receiver_->connect(relay::LocalRelay::receiverUrl(relay_->port()), kViewer, "programme");
    ASSERT_TRUE(eventually([&] { return receiver_->state() == transport::QUICRelayReceiverState::connected; }));
  }

  void TearDown() override {
    session_.reset();
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
    subscriptions_.clear();
  }

  std::unique_ptr<ProgrammeSession> startSession(std::vector<std::string> extra,
                                                 std::shared_ptr<platform::room::Room> room = nullptr) {
    std::vector<std::string> arguments{"--relay",   relay::LocalRelay::receiverUrl(relay_->port()),
                                       "--room",    "programme",
                                       "--token",   kPublisher,
                                       "--size",    "320x180",
                                       "--threads", "1"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    const auto parsed = parseCommandLine(arguments);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    if (!parsed) return nullptr;
    auto started = ProgrammeSession::start(*parsed->options, std::move(room));
    EXPECT_TRUE(started) << started.error().message;
    return started ? std::move(*started) : nullptr;
  }

  std::size_t keyframesFrom(std::size_t index) {
    const std::lock_guard lock(mutex_);
    std::size_t keyframes = 0;
    for (std::size_t i = index; i < frames_.size(); ++i) keyframes += frames_[i].isKeyframe ? 1 : 0;
    return keyframes;
  }
  std::size_t frameCount() {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }

  std::unique_ptr<relay::LocalRelay> relay_;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::unique_ptr<transport::QUICRelayReceiver> receiver_;
  std::unique_ptr<ProgrammeSession> session_;
  std::mutex mutex_;
  std::vector<core::ReceivedVideoFrame> frames_;     // mutex_
  std::size_t audio_ = 0;                            // mutex_
  std::uint64_t lastAudioUs_ = 0;                    // mutex_
  std::vector<transport::AudioFrame> sound_;         // mutex_
  std::vector<color::TimecodeMessage> timecodes_;    // mutex_
  std::vector<transport::StreamMetadata> metadata_;  // mutex_
  std::vector<color::ColorMetadataMessage> colour_;  // mutex_
  std::vector<platform::Subscription> subscriptions_;
};

using received_picture::lumaAt;

TEST_P(ProgrammeSessionRoad, PicturesDecodeToTheirNumbersWithSoundAndTimecode) {
  const SessionCase& c = GetParam();
  session_ = startSession(c.arguments);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return frames_.size() >= 20 && audio_ >= 20 && timecodes_.size() >= 20;
  }));
  // The description the session published is the first and only one the
  // viewer gets (no stand-in before it); it and the colour metadata go out
  // again every second (no room service: the relay's late joiners get them
  // so; the receiver reports a description again only when its revision
  // changes).
  const auto published = session_->description();
  ASSERT_TRUE(published.has_value());
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return !metadata_.empty() && metadata_.back() == *published && colour_.size() >= 4;
  })) << metadata_.size()
      << " descriptions, " << colour_.size() << " colour messages";
  {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(metadata_.size(), 1u);
    EXPECT_EQ(metadata_.front(), *published);
  }
  session_->stop();
  EXPECT_EQ(published->video.bitDepth, c.bitDepth);
  EXPECT_EQ(published->video.width, 320);
  EXPECT_EQ(published->audio.codec, c.audioCodec);
  EXPECT_EQ(published->audio.opusHeadBase64.has_value(), c.audioCodec == transport::SMAudioCodec::opus);
  EXPECT_FALSE(colour_.back().configuration.isHDR());

  const std::lock_guard lock(mutex_);
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  ASSERT_TRUE(frames_.front().isKeyframe);
  std::optional<std::uint32_t> previous;
  for (const auto& frame : frames_) {
    const auto picture = received_picture::decode(*decoder, frame, c.decoder);
    ASSERT_TRUE(picture.has_value()) << "frame " << frame.frameId;
    const auto& info = (*picture)->formatInfo();
    EXPECT_EQ(info.chroma, c.chroma);
    EXPECT_EQ(info.bitDepth, c.bitDepth);
    const auto code = readCheckedFrameCode(320, 180, c.bitDepth,
                                           [&](int x, int y) { return lumaAt(**picture, x, y) << (c.bitDepth - 8); });
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(code->checkRight()) << "frame " << frame.frameId;
    // The picture's number is its programme frame: its time says which.
    EXPECT_EQ(code->number, (frame.timestampUs * 30 + 500'000) / 1'000'000);
    if (previous) EXPECT_GT(code->number, *previous);
    previous = code->number;
  }
  for (const auto& timecode : timecodes_) {
    EXPECT_EQ(timecode.hours, 1);
    EXPECT_EQ(timecode.frameRate, 30);
  }
}

// PCM goes out packed as asked and described as sent: each packet holds
// whole sample frames of the described size, and read in the described
// format they are the programme's sound: the steady tone at its level, and
// the once-a-second click (the sender's limiter shapes its edges, so the
// samples are not compared one by one). Bytes read in another format than
// the one sent would be noise far above the tone.
TEST_F(ProgrammeSessionRoad, PCMArrivesPackedAsDescribed) {
  struct PCMCase {
    const char* codec;
    int rate;
    int bits;
    const char* format;
  };
  for (const PCMCase& c : {PCMCase{"pcm16", 44100, 16, "s16le"}, PCMCase{"pcm24", 48000, 24, "s24le"}}) {
    SCOPED_TRACE(c.codec);
    startReceiver();
    {
      const std::lock_guard lock(mutex_);
      metadata_.clear();
      sound_.clear();
    }
    session_ = startSession({"--audio-codec", c.codec, "--audio-rate", std::to_string(c.rate)});
    ASSERT_TRUE(session_);
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex_);
      return sound_.size() >= 75 && !metadata_.empty();
    }));
    const auto published = session_->description();
    session_.reset();
    ASSERT_TRUE(published.has_value());
    const auto& audio = published->audio;
    EXPECT_EQ(audio.codec, transport::SMAudioCodec::pcm);
    EXPECT_EQ(audio.bitsPerSample, c.bits);
    EXPECT_EQ(audio.sampleFormat, std::optional<std::string>(c.format));
    EXPECT_EQ(audio.sampleRate, c.rate);
    ASSERT_EQ(audio.channelCount, 2);

    const std::lock_guard lock(mutex_);
    EXPECT_EQ(metadata_.front().audio, audio);
    const std::size_t bytes = static_cast<std::size_t>(c.bits / 8);
    const double full = std::ldexp(1.0, c.bits - 1) - 1;
    std::size_t tonePackets = 0;
    std::size_t clicks = 0;
    for (const auto& packet : sound_) {
      ASSERT_FALSE(packet.data.empty());
      ASSERT_EQ(packet.data.size() % (2 * bytes), 0u) << "at " << packet.timestamp << " us";
      double peak = 0;
      double energy = 0;
      const std::size_t count = packet.data.size() / bytes;
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word = 0;
        for (std::size_t b = 0; b < bytes; ++b) word |= std::uint32_t{packet.data[i * bytes + b]} << (8 * b);
        const int unused = 32 - c.bits;
        const double value = (static_cast<std::int32_t>(word << unused) >> unused) / full;
        peak = std::max(peak, std::abs(value));
        energy += value * value;
      }
      const double rms = std::sqrt(energy / static_cast<double>(count));
      ASSERT_LE(peak, 0.9) << "at " << packet.timestamp << " us";
      if (peak > 0.5) ++clicks;
      if (peak <= ProgrammeAudio::kToneAmplitude * 1.05 &&
          std::abs(rms - ProgrammeAudio::kToneAmplitude / std::sqrt(2.0)) < 0.01)
        ++tonePackets;
    }
    EXPECT_GE(clicks, 1u);
    EXPECT_GE(tonePackets, sound_.size() * 3 / 4) << "of " << sound_.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ProgrammeSessionRoad,
                         ::testing::Values(SessionCase{"h264_opus",
                                                       {},
                                                       codecs::DecoderCodec::h264,
                                                       platform::PixelChroma::yuv420,
                                                       8,
                                                       transport::SMAudioCodec::opus},
                                           SessionCase{"hevc_422_10bit_aac",
                                                       {"--codec", "hevc", "--chroma", "4:2:2", "--bit-depth", "10",
                                                        "--audio-codec", "aac"},
                                                       codecs::DecoderCodec::hevc,
                                                       platform::PixelChroma::yuv422,
                                                       10,
                                                       transport::SMAudioCodec::aac}),
                         [](const auto& info) { return std::string(info.param.name); });

// A colour session: the colour preset's sender. A viewer's keyframe request
// through the relay reaches the encoder; the relay going away and coming
// back is survived, a keyframe opening the pictures after its return.
TEST_F(ProgrammeSessionRoad, KeyframeRequestsReachTheEncoderAndARelayRestartIsSurvived) {
  session_ = startSession({"--keyframe-interval", "100000", "--no-audio"});
  ASSERT_TRUE(session_);
  const auto& config = session_->sender()->config();
  EXPECT_EQ(config.timestampMode(), transport::TimestampMode::absolute);
  EXPECT_EQ(config.videoFECMode(), transport::VideoFECMode::reedSolomon(0.1F));
  EXPECT_EQ(config.viewerRoutingPolicy(), transport::ViewerRoutingPolicy::colourPrimaryWithRelayFanout);

  ASSERT_TRUE(eventually([&] { return frameCount() >= 10; }));
  EXPECT_EQ(keyframesFrom(0), 1u);
  const std::size_t asked = frameCount();
  receiver_->requestKeyframe("test");
  ASSERT_TRUE(eventually([&] { return keyframesFrom(asked) >= 1; }));
  // A viewer whose keyframe is late asks again (half a second on): on a
  // loaded machine one request may become two, each answered at most once.
  EXPECT_GE(session_->keyframeRequests(), 1u);
  EXPECT_TRUE(session_->lastKeyframeRequestFrame().has_value());
  EXPECT_GE(session_->keyframesSent(), 2u);
  EXPECT_LE(session_->keyframesSent(), 1u + session_->keyframeRequests());

  relay_->stop();
  ASSERT_TRUE(eventually([&] { return !session_->sender()->transport()->isMediaPathConnected(); }));
  ASSERT_TRUE(relay_->restart().has_value());
  ASSERT_TRUE(eventually([&] { return session_->sender()->transport()->isMediaPathConnected(); }));
  {
    const std::lock_guard lock(mutex_);
    frames_.clear();
  }
  startReceiver();
  ASSERT_TRUE(eventually([&] { return frameCount() >= 10 && keyframesFrom(0) >= 1; }));
  const std::lock_guard lock(mutex_);
  const auto first = std::ranges::find_if(frames_, [](const auto& frame) { return frame.isKeyframe; });
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  for (auto frame = first; frame != frames_.end(); ++frame) {
    EXPECT_TRUE(received_picture::decode(*decoder, *frame, codecs::DecoderCodec::h264).has_value())
        << "frame " << frame->frameId;
  }
}

// The development publisher sends a 4:4:4 programme on this road: its
// status counts what went, and the viewer decodes 4:4:4 pictures.
TEST_F(ProgrammeSessionRoad, ThePublisherSendsA444ProgrammeThroughTheSendingSide) {
  const auto parsed =
      parseCommandLine({"--relay", relay::LocalRelay::receiverUrl(relay_->port()), "--room", "programme", "--token",
                        kPublisher, "--size", "320x180", "--threads", "1", "--chroma", "4:4:4", "--duration", "1"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  std::atomic<int> statusLines{0};
  PublisherHooks hooks;
  hooks.onStatus = [&](const PublishStatus&) { ++statusLines; };
  auto started = LocalPublisher::start(*parsed->options, std::move(hooks));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE((*started)->wait());
  const auto status = (*started)->publisher().status();
  EXPECT_GE(status.sent.videoFramesSent, 20u);
  EXPECT_GE(statusLines.load(), 1);
  EXPECT_NE(statusLine(status).find("sent " + std::to_string(status.sent.videoFramesSent)), std::string::npos);
  ASSERT_TRUE((*started)->publisher().description().has_value());
  EXPECT_EQ((*started)->publisher().description()->video.chromaSubsampling, transport::ChromaSubsampling::yuv444);
  ASSERT_TRUE(eventually([&] { return frameCount() >= status.sent.videoFramesSent; }));
  started->reset();
  const std::lock_guard lock(mutex_);
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  for (const auto& frame : frames_) {
    const auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value()) << "frame " << frame.frameId;
    EXPECT_EQ((*picture)->formatInfo().chroma, platform::PixelChroma::yuv444);
    const auto code = readCheckedFrameCode(320, 180, 8, [&](int x, int y) { return lumaAt(**picture, x, y); });
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->number, (frame.timestampUs * 30 + 500'000) / 1'000'000);
    EXPECT_TRUE(code->checkRight());
  }
}

// A loopback room service with the room "programme", which anyone given a
// grant joins.
struct ProgrammeRoom {
  ProgrammeRoom() { service->createRoom("programme"); }

  std::shared_ptr<platform::room::Room> join(const std::string& identity, platform::SerialQueue& main) {
    using namespace platform::room;
    service->registerGrant(
        "token-" + identity,
        {.room = "programme", .identity = identity, .name = std::nullopt, .attributes = {}, .permissions = {}});
    auto room = Room::create(link, &main);
    std::promise<bool> joined;
    room->connect(LoopbackRoom::kUrl, "token-" + identity, {},
                  [&](RoomResult<void> result) { joined.set_value(result.has_value()); });
    EXPECT_TRUE(joined.get_future().get());
    return room;
  }

  // A participant's message on `topic`, checked sent.
  static void say(platform::room::Room& room, const std::string& topic, const std::string& text) {
    using namespace platform::room;
    std::promise<bool> sent;
    room.localParticipant()->publishData(std::vector<std::uint8_t>(text.begin(), text.end()),
                                         DataPublishOptions{topic, true, {}},
                                         [&](RoomResult<void> result) { sent.set_value(result.has_value()); });
    EXPECT_TRUE(sent.get_future().get()) << topic;
  }

  static void leave(std::initializer_list<platform::room::Room*> rooms) {
    for (auto* room : rooms) {
      std::promise<void> left;
      room->disconnect([&](platform::room::RoomResult<void>) { left.set_value(); });
      left.get_future().wait();
    }
  }

  std::shared_ptr<platform::room::LoopbackRoom> service = std::make_shared<platform::room::LoopbackRoom>();
  platform::room::LoopbackRoomLink link{service};
};

// With the room the program joined, that road publishes the side data
// there and answers the viewers' keyframe requests from it.
TEST_F(ProgrammeSessionRoad, ThePublishersRoomCarriesTheSideDataAndTheViewersRequests) {
  using namespace platform::room;
  ProgrammeRoom programme;
  auto join = [&](const std::string& identity) { return programme.join(identity, main_); };
  auto streamerRoom = join("streamer");
  auto viewerRoom = join("viewer-1");
  auto recorder = std::make_shared<test_support::RoomEventRecorder>();
  viewerRoom->addDelegate(recorder);
  const auto parsed = parseCommandLine({"--relay", relay::LocalRelay::receiverUrl(relay_->port()), "--room",
                                        "programme", "--token", kPublisher, "--size", "320x180", "--threads", "1",
                                        "--chroma", "4:4:4", "--keyframe-interval", "100000", "--no-audio"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  auto started = LocalPublisher::start(*parsed->options, PublisherHooks{.room = streamerRoom});
  ASSERT_TRUE(started) << started.error().message;
  auto& publisher = (*started)->publisher();
  ASSERT_TRUE(eventually([&] { return publisher.status().framesEncoded >= 5; }));
  ProgrammeRoom::say(*viewerRoom, "qel/control", R"({"type":"keyframe-request"})");
  ASSERT_TRUE(eventually([&] { return publisher.status().sent.keyframesSent >= 2; }));
  EXPECT_EQ(publisher.status().keyframeRequests, 1u);
  std::size_t descriptions = 0;
  std::size_t timecodes = 0;
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : recorder->takeData()) {
      if (line.starts_with("streamer qel/metadata ")) ++descriptions;
      if (line.starts_with("streamer qel/timecode ")) ++timecodes;
    }
    return descriptions >= 1 && timecodes >= 5;
  })) << descriptions
      << " descriptions, " << timecodes << " timecodes";
  ASSERT_TRUE((*started)->stop());
  started->reset();
  ProgrammeRoom::leave({viewerRoom.get(), streamerRoom.get()});
}

// A duration ends the programme: the pictures up to it go out at their
// programme frames' times, none after it, and the sound stops with the last
// picture. (On a heavily loaded machine the sender may still drop a picture
// its relay path cannot take in time.)
TEST_F(ProgrammeSessionRoad, ADurationEndsThePicturesAndTheSound) {
  session_ = startSession({"--duration", "1"});
  ASSERT_TRUE(session_);
  ASSERT_TRUE(session_->waitUntilSent(30s));
  ASSERT_TRUE(eventually([&] { return frameCount() >= session_->framesSent(); }));
  std::this_thread::sleep_for(200ms);  // nothing more arrives
  session_->stop();
  const std::lock_guard lock(mutex_);
  EXPECT_GE(frames_.size(), 20u);
  std::optional<std::uint64_t> previous;
  for (const auto& frame : frames_) {
    const std::uint64_t number = (frame.timestampUs * 30 + 500'000) / 1'000'000;
    EXPECT_LT(number, 30u);
    EXPECT_EQ(frame.timestampUs, number * 1'000'000 / 30);
    if (previous) EXPECT_GT(number, *previous);
    previous = number;
  }
  EXPECT_GE(audio_, 40u);
  EXPECT_LT(lastAudioUs_, 1'000'000u);
}

// The programme's sound decoded from the packets in timestamp order, one
// channel, each packet at its own time (a missing one left silent), the
// encoder's pre-skip taken off.
std::vector<float> decodedProgrammeSound(const std::vector<transport::AudioFrame>& packets, int preSkip) {
  std::map<std::uint64_t, const transport::AudioFrame*> byTime;
  for (const auto& packet : packets) byTime[packet.timestamp] = &packet;
  int error = 0;
  OpusDecoder* opus = opus_decoder_create(48000, 2, &error);
  if (error != OPUS_OK) return {};
  std::vector<float> mono;
  std::vector<float> pcm(5760 * 2);
  for (const auto& [timestamp, packet] : byTime) {
    const int samples =
        opus_decode_float(opus, packet->data.data(), static_cast<opus_int32>(packet->data.size()), pcm.data(), 5760, 0);
    const auto at = static_cast<std::size_t>(timestamp * 48 / 1000);
    if (samples <= 0) continue;
    mono.resize(std::max(mono.size(), at + static_cast<std::size_t>(samples)));
    for (int i = 0; i < samples; ++i) mono[at + static_cast<std::size_t>(i)] = pcm[2 * static_cast<std::size_t>(i)];
  }
  opus_decoder_destroy(opus);
  mono.erase(mono.begin(), mono.begin() + std::min<std::ptrdiff_t>(preSkip, static_cast<std::ptrdiff_t>(mono.size())));
  return mono;
}

// With --fast the programme goes as fast as the encoder takes it and
// arrives whole: every picture with its own number and check byte, in
// order, and each flash's click at the flash's presentation time (within
// an audio packet).
TEST_F(ProgrammeSessionRoad, AFastProgrammeArrivesWholeWithEachFlashAndItsClick) {
  session_ = startSession({"--fast", "--duration", "2"});
  ASSERT_TRUE(session_);
  ASSERT_TRUE(session_->waitUntilSent(30s));
  // (The last picture may still be on its way into the sender.)
  EXPECT_TRUE(eventually([&] { return session_->framesSent() >= 60; })) << session_->framesSent() << " sent";
  EXPECT_EQ(session_->framesSent(), 60u);
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return frames_.size() >= 60 && lastAudioUs_ >= 1'960'000;
  })) << frameCount()
      << " pictures";
  const auto description = session_->description();
  session_->stop();
  ASSERT_TRUE(description && description->audio.opusHeadBase64);

  const std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 60u);
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& frame = frames_[i];
    EXPECT_EQ(frame.timestampUs, i * 1'000'000 / 30);
    const auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    const auto code = readCheckedFrameCode(320, 180, 8, [&](int x, int y) { return lumaAt(**picture, x, y); });
    ASSERT_TRUE(code.has_value()) << "frame " << i;
    EXPECT_TRUE(code->checkRight()) << "frame " << i;
    EXPECT_EQ(code->number, i);
  }

  const auto head = platform::base64Decode(*description->audio.opusHeadBase64);
  ASSERT_TRUE(head && head->size() >= 12);
  const auto mono = decodedProgrammeSound(sound_, (*head)[10] | ((*head)[11] << 8));
  for (const std::int64_t flashFrame : {0, 30}) {
    const std::int64_t flashSample = flashFrame * 48000 / 30;
    std::optional<std::int64_t> onset;  // searched within 10 ms either side
    for (std::int64_t i = std::max<std::int64_t>(0, flashSample - 480);
         !onset && i < std::min<std::int64_t>(static_cast<std::int64_t>(mono.size()), flashSample + 480); ++i) {
      if (std::abs(mono[static_cast<std::size_t>(i)]) > 0.4f) onset = i;
    }
    ASSERT_TRUE(onset.has_value()) << "no click near frame " << flashFrame;
    EXPECT_LT(std::abs(*onset - flashSample), 960) << "click of frame " << flashFrame << " a packet or more away";
  }
}

// In a caller's room a viewer's "video-nak" is answered: the chunks it
// names go out again.
TEST_F(ProgrammeSessionRoad, AViewersVideoNakInTheRoomIsAnswered) {
  using namespace platform::room;
  ProgrammeRoom programme;
  auto join = [&](const std::string& identity) { return programme.join(identity, main_); };
  auto streamerRoom = join("streamer");
  auto viewerRoom = join("viewer-1");
  session_ = startSession({"--no-audio"}, streamerRoom);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 10; }));
  const auto answered = [&] {
    auto& state = session_->sender()->state();
    const std::lock_guard lock(state.lock);
    return state.videoRetransmitChunksSent;
  };
  // Asked for the latest picture's first chunk until an answer goes out: a
  // request arriving after the chunk's short retransmit window finds it gone.
  const std::string topic = session_->sender()->topics().control;
  EXPECT_TRUE(eventually([&] {
    std::uint32_t latest = 0;
    {
      const std::lock_guard lock(mutex_);
      latest = frames_.back().frameId;
    }
    ProgrammeRoom::say(*viewerRoom, topic,
                       R"({"type":"video-nak","frameId":)" + std::to_string(latest) + R"(,"missingChunkIndices":[0]})");
    std::this_thread::sleep_for(50ms);
    return answered() >= 1;
  }));
  session_.reset();
  ProgrammeRoom::leave({viewerRoom.get(), streamerRoom.get()});
}

// A player in an editorial room asks on "editorial/control", one in another
// room on "qel/control": from either, its codec capabilities reach the
// session's negotiation (the record narrows with each report) and its
// keyframe request the sender's intake.
TEST_F(ProgrammeSessionRoad, AViewersReportsReachTheSessionOnEitherControlTopic) {
  using namespace platform::room;
  ProgrammeRoom programme;
  auto join = [&](const std::string& identity) { return programme.join(identity, main_); };
  auto streamerRoom = join("streamer");
  auto viewerRoom = join("viewer-1");
  session_ = startSession({"--no-audio"}, streamerRoom);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 3; }));
  const auto say = [&](const std::string& topic, const std::string& text) {
    ProgrammeRoom::say(*viewerRoom, topic, text);
  };
  const auto h264Level = [&]() -> std::string {
    return session_->orchestrator()->bitratePolicy().locked([](const services::SessionBitratePolicy::State& state) {
      const auto& record = state.negotiatedViewerCapabilities;
      return record && record->contains("h264") ? record->at("h264") : std::string("(no record)");
    });
  };
  struct Report {
    const char* topic;
    const char* h264;
  };
  for (const Report& report : {Report{"editorial/control", "hardware"}, Report{"qel/control", "software"}}) {
    say(report.topic, std::string(R"({"type":"codec-capabilities","hevcRext444":"none","hevcRext422":"none",)") +
                          R"("hevcMain10":"none","hevcMain":"hardware","h264":")" + report.h264 + R"("})");
    EXPECT_TRUE(eventually([&] { return h264Level() == report.h264; })) << report.topic << ": " << h264Level();
  }
  const auto requests = session_->keyframeRequests();
  say("editorial/control", R"({"type":"keyframe-request"})");
  EXPECT_TRUE(eventually([&] { return session_->keyframeRequests() > requests; }));
  session_.reset();
  ProgrammeRoom::leave({viewerRoom.get(), streamerRoom.get()});
}

// The programme's pictures are measurements at the asked bitrate: a
// viewer's reports of heavy loss move nothing, however many.
TEST_F(ProgrammeSessionRoad, AViewersQualityReportsLeaveTheProgrammesBitrateAlone) {
  ProgrammeRoom programme;
  auto streamerRoom = programme.join("streamer", main_);
  auto viewerRoom = programme.join("viewer-1", main_);
  session_ = startSession({"--no-audio", "--bitrate", "1500000"}, streamerRoom);
  ASSERT_TRUE(session_);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 3; }));
  EXPECT_EQ(session_->orchestrator()->adaptiveBitrate(), nullptr);
  const std::string topic = session_->sender()->topics().control;
  for (int i = 0; i < 3; ++i) {
    ProgrammeRoom::say(*viewerRoom, topic,
                       R"({"type":"quality-report","jitterMs":5,"throughputMbps":1.5,"packetLossPercent":10,)"
                       R"("bufferLevel":0})");
  }
  // Handled in arrival order: the keyframe request after them counted, the
  // reports were handled too.
  const auto requests = session_->keyframeRequests();
  ProgrammeRoom::say(*viewerRoom, topic, R"({"type":"keyframe-request"})");
  ASSERT_TRUE(eventually([&] { return session_->keyframeRequests() > requests; }));
  const auto scheduled = session_->orchestrator()->bitratePolicy().locked(
      [](const services::SessionBitratePolicy::State& state) { return state.lastEncoderBitrateBps; });
  EXPECT_EQ(scheduled, 1'500'000);
  EXPECT_EQ(session_->orchestrator()->videoPipeline()->encoderConfig().bitrate, 1'500'000);
  session_.reset();
  ProgrammeRoom::leave({viewerRoom.get(), streamerRoom.get()});
}

}  // namespace programme_session_test
}  // namespace qel::publish
