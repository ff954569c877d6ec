// The development publisher end to end over real loopback QUIC:
// LocalPublisher -> LocalRelay -> the relay receiver on the transport core,
// directly and with both legs behind proxies that lose 2 % of the datagrams.
// One table over codecs, transfers, channel counts and the relay
// publisher's three backends: every frame arrives in order and decodes to
// the pattern with its own frame number, flashes are white, the patches
// hold their values, each flash's click starts in the audio packet of the
// flash's own time, and the stream description, colour metadata and
// timecode arrive with the values given. Besides: a viewer's keyframe
// request (over the relay, and in the room) is answered by the next frame,
// and the side data also goes into the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>

#include <opus/opus.h>

#include "codecs/aac_decoder_wrapper.hpp"
#include "codecs/opus_programme_decoder.hpp"
#include "codecs/video_decoder.hpp"
#include "platform/data/base64.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "publish/frame_pattern.hpp"
#include "publish/local_publisher.hpp"
#include "publish/room_control_log.hpp"
#include "programme_sound_timeline.hpp"
#include "received_picture.hpp"
#include "platform/room/loopback_room.hpp"
#include "platform/room/loopback_room_link.hpp"
#include "platform/room/room.hpp"
#include "support/child_process.hpp"
#include "support/room_event_recorder.hpp"
#include "relay/local_relay.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/playback/native_playback_audio_configuration.hpp"
#include "transport/support/loopback_relay.hpp"

namespace qel::publish {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPublisherToken = "publish-e2e-publisher";
constexpr const char* kViewerToken = "publish-e2e-viewer";

using qel::test::eventually;  // bounded by a minute: a bound, not a timing

codecs::DecoderCodec decoderCodecOf(codecs::EncodeCodec codec) {
  switch (codec) {
    case codecs::EncodeCodec::h264: return codecs::DecoderCodec::h264;
    case codecs::EncodeCodec::hevc: return codecs::DecoderCodec::hevc;
    case codecs::EncodeCodec::av1: return codecs::DecoderCodec::av1;
  }
  return codecs::DecoderCodec::h264;
}

using received_picture::lumaAt;

std::optional<std::uint32_t> frameNumberOf(const platform::PixelBuffer& picture) {
  const int depth = picture.formatInfo().bitDepth == 10 ? 10 : 8;
  return readFrameCode(picture.width(), picture.height(), depth, [&](int x, int y) {
    return lumaAt(picture, x, y) << (depth - 8);
  });
}

double middleRowMean(const platform::PixelBuffer& picture) {
  double sum = 0;
  const int y = picture.height() / 2;
  for (int x = 0; x < picture.width(); ++x) sum += lumaAt(picture, x, y);
  return sum / picture.width();
}

// The publisher's event lines as they come (any thread).
class EventLines {
 public:
  PublisherHooks hooks() {
    PublisherHooks hooks;
    hooks.onEvent = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    return hooks;
  }
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct PublishCase {
  const char* name;
  codecs::EncodeCodec codec;
  ProgrammeTransfer transfer;
  int bitDepth;
  int channels;
  bool lossy;
  std::size_t chunkBytes;
  PublishBackend backend;
};

class PublishEndToEnd : public ::testing::TestWithParam<PublishCase> {
 protected:
  static void SetUpTestSuite() {
    auto started = transport::testing::startLoopbackRelay(
        {{relay::RelayRole::publisher, kPublisherToken}, {relay::RelayRole::subscriber, kViewerToken}}, std::nullopt,
        transport::testing::LoopbackQueue::keepEveryRecord);
    ASSERT_TRUE(started) << started.error();
    relay_ = std::move(*started);
  }
  static void TearDownTestSuite() { relay_.reset(); }

  void TearDown() override {
    publisher_.reset();
    if (receiver_) receiver_->disconnect();
    receiver_.reset();
  }

  std::uint16_t portFor(bool lossy) {
    if (!lossy) return relay_->port();
    platform::quic::UdpFaults faults;
    faults.lossRate = 0.02;
    faults.reorderRate = 0.01;
    faults.seed = 20261214 + proxies_++;
    return relay_->addProxy(faults).value();
  }

  void startReceiver(const std::string& room, bool lossy) {
    transport::QUICRelayReceiverServices services;
    services.mainLoop = &main_;
    services.environment = transport::Environment{{"QEL_NATIVE_TRANSPORT_ENGINE", "receiver"}};
    services.relayV2Switch = true;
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
      audio_.push_back(f);
    }));
    subscriptions_.push_back(receiver_->metadataReceived().subscribe([this](const transport::StreamMetadata& m) {
      const std::lock_guard lock(mutex_);
      metadata_.push_back(m);
    }));
    subscriptions_.push_back(
        receiver_->colorMetadataReceived().subscribe([this](const color::ColorMetadataMessage& m) {
          const std::lock_guard lock(mutex_);
          colour_.push_back(m);
        }));
    subscriptions_.push_back(receiver_->rawFrameReceived().subscribe([this](const core::SharedBytes& r) {
      if (!r->empty() && (*r)[0] == 0x08) ++timedAudioRecords_;
    }));
    subscriptions_.push_back(receiver_->timecodeReceived().subscribe([this](const color::TimecodeMessage& m) {
      const std::lock_guard lock(mutex_);
      timecodes_.push_back(m);
    }));
    receiver_->connect(relay::LocalRelay::receiverUrl(portFor(lossy)), kViewerToken, room);
    ASSERT_TRUE(eventually([&] { return receiver_->state() == transport::QUICRelayReceiverState::connected; }));
  }

  PublishOptions optionsFor(const std::string& room, bool lossy) {
    PublishOptions options;
    options.relayUrl = relay::LocalRelay::receiverUrl(portFor(lossy));
    options.room = room;
    options.token = kPublisherToken;
    options.width = 320;
    options.height = 180;
    options.rate = *programmeRateNamed("30");
    options.durationSeconds = 2.0;
    options.threads = 1;
    options.quiet = true;
    return options;
  }

  // The programme run to its end (its duration).
  void publishToTheEnd(const PublishOptions& options, PublisherHooks hooks = {}) {
    auto started = LocalPublisher::start(options, std::move(hooks));
    ASSERT_TRUE(started) << started.error().message;
    publisher_ = std::move(*started);
    ASSERT_TRUE(publisher_->wait()) << "the run failed";
  }

  std::string missingFrames(std::size_t sent) {
    const std::lock_guard lock(mutex_);
    std::set<std::uint64_t> ids;
    for (const auto& frame : frames_) ids.insert(frame.frameId);
    std::string missing;
    for (std::uint64_t id = 0; id < sent; ++id)
      if (!ids.contains(id)) missing += std::to_string(id) + " ";
    return missing;
  }

  std::size_t frameCount() {
    const std::lock_guard lock(mutex_);
    return frames_.size();
  }

  static inline std::unique_ptr<relay::LocalRelay> relay_;
  static inline std::uint64_t proxies_ = 0;
  static inline int rooms_ = 0;
  platform::SerialQueue main_{"com.qel.test.main", "test-main"};
  std::unique_ptr<transport::QUICRelayReceiver> receiver_;
  std::unique_ptr<LocalPublisher> publisher_;
  std::atomic<int> timedAudioRecords_{0};
  std::mutex mutex_;
  std::vector<core::ReceivedVideoFrame> frames_;        // guarded by mutex_
  std::vector<transport::AudioFrame> audio_;            // guarded by mutex_
  std::vector<transport::StreamMetadata> metadata_;     // guarded by mutex_
  std::vector<color::ColorMetadataMessage> colour_;     // guarded by mutex_
  std::vector<color::TimecodeMessage> timecodes_;       // guarded by mutex_
  std::vector<platform::Subscription> subscriptions_;
};

// The sample at which the click of the flash at `flashSample` starts in the
// decoded programme, searched within 10 ms either side.
std::optional<std::int64_t> clickOnset(const std::vector<float>& mono, std::int64_t flashSample) {
  const std::int64_t from = std::max<std::int64_t>(0, flashSample - 480);
  const std::int64_t to = std::min<std::int64_t>(static_cast<std::int64_t>(mono.size()), flashSample + 480);
  for (std::int64_t i = from; i < to; ++i) {
    if (std::abs(mono[static_cast<std::size_t>(i)]) > 0.4f) return i;
  }
  return std::nullopt;
}

TEST_P(PublishEndToEnd, EveryFrameDecodesToItsNumberWithFlashClickAndSideData) {
  const PublishCase& c = GetParam();
  const std::string room = std::string("publish-") + c.name + "-" + std::to_string(rooms_++);
  startReceiver(room, c.lossy);
  PublishOptions options = optionsFor(room, c.lossy);
  options.codec = c.codec;
  options.transfer = c.transfer;
  options.bitDepth = c.bitDepth;
  options.audioChannels = c.channels;
  options.chunkBytes = c.chunkBytes;
  options.backend = c.backend;
  options.fast = true;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options));
  const std::size_t sent = publisher_->publisher().status().sent.videoFramesSent;
  ASSERT_EQ(sent, 60u);
  // The run ends once the whole programme went to the sender, its sound too
  // (which may trail the pictures on a loaded machine): 100 packets of 20 ms.
  EXPECT_EQ(publisher_->publisher().status().sent.audioPacketsSent, 100u);
  ASSERT_TRUE(eventually([&] { return frameCount() >= sent; }))
      << frameCount() << " of " << sent << " frames; missing: " << missingFrames(sent);
  auto sizes = [&] {
    const std::lock_guard lock(mutex_);
    return std::pair{timecodes_.size(), audio_.size()};
  };
  // Timecode travels like the sender's lossy room message: under a burst
  // (this run sends as fast as it can) the relay keeps the latest and may
  // shed older ones, so the test waits for the audio and the last label.
  // (The relay gives each sideband record a stream of its own, so over the
  // lossy legs they may also overtake each other.)
  auto hasLabel = [&](const color::TimecodeMessage& label) {
    const std::lock_guard lock(mutex_);
    return std::ranges::find(timecodes_, label) != timecodes_.end();
  };
  const color::TimecodeMessage finalLabel(1, 0, 1, 29, false, 30, color::TimecodeSource::software);
  // 100 audio packets go out (the last at 1.98 s); the last may wait for a
  // successor, and over the lossy legs a packet lost with its successor
  // (whose redundancy would restore it) stays lost.
  const std::size_t audioExpected = c.lossy ? 95 : 99;
  // Past eight channels each packet's stems travel as a record of their
  // own, which may come after the packet itself. The relay sends them as
  // datagrams with no redundancy (a lost one leaves its 20 ms of the stems
  // silent), and a receiver that a loaded machine keeps from reading loses
  // some (4 of 100 seen): most must come.
  constexpr int kStemsExpected = 90;
  const auto stemsIn = [&] { return c.channels <= 8 || timedAudioRecords_.load() >= kStemsExpected; };
  EXPECT_TRUE(eventually([&] { return hasLabel(finalLabel) && sizes().second >= audioExpected && stemsIn(); }))
      << sizes().first << " timecodes, " << sizes().second << " audio frames, " << timedAudioRecords_.load()
      << " timed stem records";
  const auto description = publisher_->publisher().description();
  ASSERT_TRUE(description.has_value());

  std::lock_guard lock(mutex_);
  // Video: every frame, in order, decoding to its own number.
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  const auto& patches = programmePatches();
  const auto layout = patchLayout(options.width, options.height);
  ASSERT_TRUE(layout.has_value());
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& frame = frames_[i];
    ASSERT_EQ(frame.frameId, i);
    EXPECT_EQ(frame.timestampUs, i * 1'000'000 / 30);
    auto picture = received_picture::decode(*decoder, frame, decoderCodecOf(c.codec));
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    EXPECT_EQ(frameNumberOf(**picture), i);
    const bool flash = i % 30 == 0;
    EXPECT_EQ(middleRowMean(**picture) > 220, flash) << "frame " << i;
    if (!flash) {
      for (std::size_t p = 0; p < patches.size(); ++p) {
        const int x = static_cast<int>(p) * layout->width + layout->width / 2;
        EXPECT_NEAR(lumaAt(**picture, x, layout->top + layout->height / 2), patches[p].y, 4) << "patch " << p;
      }
    }
  }

  // Side data: the description as stamped, the colour and every timecode.
  ASSERT_FALSE(metadata_.empty());
  EXPECT_EQ(metadata_.front(), *description) << "first received: " << metadata_.front().encodedText().value_or("?")
                                              << "\nlast published: " << description->encodedText().value_or("?");
  EXPECT_EQ(metadata_.front().video.width, 320);
  EXPECT_EQ(metadata_.front().video.frameRate, 30.0);
  EXPECT_EQ(metadata_.front().audio.codec, transport::SMAudioCodec::opus);
  EXPECT_EQ(metadata_.front().audio.effectiveChannelCount(), c.channels);
  const bool pq = c.transfer == ProgrammeTransfer::pq;
  EXPECT_EQ(metadata_.front().video.color.transferFunction,
            pq ? transport::SMTransferFunction::pq
               : c.transfer == ProgrammeTransfer::hlg ? transport::SMTransferFunction::hlg
                                                      : transport::SMTransferFunction::gamma24);
  EXPECT_EQ(metadata_.front().video.color.maxContentLightLevel.has_value(), pq);
  ASSERT_FALSE(colour_.empty());
  EXPECT_EQ(colour_.front().configuration.isHDR(), c.transfer != ProgrammeTransfer::sdr);
  // Each timecode is the label of a frame of the programme, none twice.
  std::set<std::uint64_t> labelled;
  for (const auto& t : timecodes_) {
    ASSERT_EQ(t.hours, 1);
    EXPECT_EQ(t.frameRate, 30);
    EXPECT_FALSE(t.dropFrame);
    const std::uint64_t frame = (t.minutes * 60u + t.seconds) * 30u + t.frames;
    EXPECT_TRUE(labelled.insert(frame).second) << "timecode of frame " << frame << " twice";
  }
  EXPECT_EQ(*labelled.rbegin(), 59u);

  // Audio: every packet (the last may wait for a successor), a timed
  // packet of the extension stream with each frame past eight channels,
  // and each flash's click in the packet of the flash's own time.
  ASSERT_GE(audio_.size(), audioExpected);
  if (c.channels > 8) {
    EXPECT_GE(timedAudioRecords_.load(), kStemsExpected);
  } else {
    EXPECT_EQ(timedAudioRecords_.load(), 0);
  }
  if (c.channels != 2) return;
  ASSERT_TRUE(description->audio.opusHeadBase64.has_value());
  const auto head = platform::base64Decode(*description->audio.opusHeadBase64);
  ASSERT_TRUE(head && head->size() >= 12);
  const int preSkip = (*head)[10] | ((*head)[11] << 8);
  int error = 0;
  OpusDecoder* opus = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  // Decoded in timestamp order, a missing packet concealed.
  std::map<std::uint64_t, const transport::AudioFrame*> byTime;
  for (const auto& frame : audio_) byTime[frame.timestamp] = &frame;
  std::vector<float> mono;
  std::vector<float> pcm(960 * 2);
  for (std::uint64_t k = 0; k <= byTime.rbegin()->first / 20'000; ++k) {
    const auto found = byTime.find(k * 20'000);
    const transport::AudioFrame* frame = found == byTime.end() ? nullptr : found->second;
    const int samples = opus_decode_float(opus, frame ? frame->data.data() : nullptr,
                                          frame ? static_cast<opus_int32>(frame->data.size()) : 0, pcm.data(), 960, 0);
    ASSERT_EQ(samples, 960);
    for (int s = 0; s < samples; ++s) mono.push_back(pcm[static_cast<std::size_t>(2 * s)]);
  }
  opus_decoder_destroy(opus);
  mono.erase(mono.begin(), mono.begin() + preSkip);
  for (const std::uint64_t flashFrame : {0u, 30u}) {
    const auto flashSample = static_cast<std::int64_t>(flashFrame * 48000 / 30);
    const auto onset = clickOnset(mono, flashSample);
    ASSERT_TRUE(onset.has_value()) << "no click near frame " << flashFrame;
    EXPECT_EQ(*onset / 960, flashSample / 960) << "click of frame " << flashFrame << " in another packet";
    EXPECT_LE(std::abs(*onset - flashSample), 48) << "click of frame " << flashFrame << " off by more than 1 ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programmes, PublishEndToEnd,
    ::testing::Values(PublishCase{"h264", codecs::EncodeCodec::h264, ProgrammeTransfer::sdr, 8, 2, false, 49152,
                                  PublishBackend::core},
                      PublishCase{"h264_lossy", codecs::EncodeCodec::h264, ProgrammeTransfer::sdr, 8, 2, true, 2048,
                                  PublishBackend::core},
                      PublishCase{"hevc10_pq_platform", codecs::EncodeCodec::hevc, ProgrammeTransfer::pq, 10, 2, false,
                                  49152, PublishBackend::platform},
                      PublishCase{"av1_hlg_16ch_library", codecs::EncodeCodec::av1, ProgrammeTransfer::hlg, 10, 16,
                                  false, 49152, PublishBackend::library},
                      PublishCase{"hevc10_hlg_16ch", codecs::EncodeCodec::hevc, ProgrammeTransfer::hlg, 10, 16, false,
                                  49152, PublishBackend::core}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublishEndToEnd, AKeyframeRequestIsAnsweredByTheNextFrame) {
  const std::string room = "publish-keyframe-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.keyframeInterval = 100000;  // no keyframe but the first, unless asked
  options.durationSeconds = 3.0;
  options.audio = false;
  auto started = LocalPublisher::start(options);
  ASSERT_TRUE(started) << started.error().message;
  publisher_ = std::move(*started);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 10; }));
  const std::uint64_t before = publisher_->publisher().status().keyframeRequests;
  receiver_->requestKeyframe("test");
  ASSERT_TRUE(eventually([&] { return publisher_->publisher().status().keyframeRequests > before; }));
  const std::uint64_t answering = *publisher_->publisher().lastKeyframeRequestFrame();
  ASSERT_TRUE(publisher_->wait());
  ASSERT_TRUE(eventually([&] { return frameCount() >= publisher_->publisher().status().sent.videoFramesSent; }));
  const std::lock_guard lock(mutex_);
  std::optional<std::uint32_t> keyframe;
  for (const auto& frame : frames_) {
    if (frame.isKeyframe && frame.frameId >= answering) {
      keyframe = frame.frameId;
      break;
    }
  }
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_LE(*keyframe, answering + 1);
}

// The schedule in one run: a colour switch (PQ to BT.709 SDR), a resolution
// switch, a pause and a restart, each visible to the viewer: keyframes
// exactly at the switches and the resume, no frame or audio inside the
// pause, frame numbers following the clock, every check byte right, the
// descriptions naming each format with rising revisions, and the restart
// keeping the stream id with a later start time.
TEST_F(PublishEndToEnd, TheScheduleSwitchesPausesAndRestartsTheStream) {
  const std::string room = "publish-schedule-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.codec = codecs::EncodeCodec::hevc;
  options.transfer = ProgrammeTransfer::pq;
  options.bitDepth = 10;
  options.keyframeInterval = 100000;  // keyframes only where the schedule asks
  options.durationSeconds = 3.0;
  options.fast = true;
  for (const char* change : {"0.5:transfer=sdr", "1:size=640x360", "1.5:pause=0.5", "2.5:restart"})
    options.schedule.push_back(*parseScheduledChange(change));
  EventLines events;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options, events.hooks()));
  const std::size_t sent = publisher_->publisher().status().sent.videoFramesSent;
  EXPECT_EQ(sent, 75u);  // 90 frames less the 15 of the pause
  ASSERT_TRUE(eventually([&] { return frameCount() >= sent; })) << frameCount() << " of " << sent << " frames";
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return !metadata_.empty() && metadata_.back().video.color.transferFunction == transport::SMTransferFunction::gamma24 &&
           metadata_.back().startTime != metadata_.front().startTime;
  }));
  {
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{"switched to sdr at frame 15", "switched to 640x360 at frame 30",
                                        "paused at frame 45 for 0.5 s", "resumed at frame 60",
                                        "restarted at frame 75 with the same stream id"}));
  }

  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> keyframeTimes;
  std::shared_ptr<codecs::VideoDecoder> decoder;
  for (const auto& frame : frames_) {
    const std::uint64_t number = (frame.timestampUs * 30 + 500'000) / 1'000'000;
    EXPECT_FALSE(frame.timestampUs >= 1'500'000 && frame.timestampUs < 2'000'000) << "frame " << number;
    if (frame.isKeyframe) {
      keyframeTimes.push_back(frame.timestampUs);
      decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});  // a new format may start here
    }
    ASSERT_TRUE(decoder) << "frame " << number << " before any keyframe";
    auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::hevc);
    ASSERT_TRUE(picture.has_value()) << "frame " << number;
    EXPECT_EQ((*picture)->width(), number < 30 ? 320 : 640) << "frame " << number;
    const int depth = 10;
    const auto code = readCheckedFrameCode((*picture)->width(), (*picture)->height(), depth,
                                           [&](int x, int y) { return lumaAt(**picture, x, y) << (depth - 8); });
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(code->number, number);
    EXPECT_TRUE(code->checkRight()) << "frame " << number;
  }
  EXPECT_EQ(keyframeTimes, (std::vector<std::uint64_t>{0, 500'000, 1'000'000, 2'000'000, 2'500'000}));
  for (const auto& audio : audio_)
    EXPECT_FALSE(audio.timestamp >= 1'520'000 && audio.timestamp < 1'980'000) << "audio at " << audio.timestamp;

  // Each description as sent once its content changed: PQ 320, SDR 320,
  // SDR 640, then the restart; the same stream id throughout.
  std::vector<transport::StreamMetadata> changes;
  for (const auto& metadata : metadata_)
    if (changes.empty() || metadata.revision != changes.back().revision) changes.push_back(metadata);
  ASSERT_EQ(changes.size(), 4u);
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GT(changes[i].revision.value_or(0), changes[i - 1].revision.value_or(0));
    EXPECT_EQ(changes[i].streamId, changes[0].streamId);
  }
  EXPECT_EQ(changes[0].video.color.transferFunction, transport::SMTransferFunction::pq);
  EXPECT_EQ(changes[1].video.color.transferFunction, transport::SMTransferFunction::gamma24);
  EXPECT_EQ(changes[1].video.width, 320);
  EXPECT_EQ(changes[2].video.width, 640);
  EXPECT_EQ(changes[2].video.height, 360);
  EXPECT_GT(changes[3].startTime, changes[2].startTime);
  ASSERT_FALSE(colour_.empty());
  EXPECT_TRUE(colour_.front().configuration.isHDR());
  EXPECT_FALSE(colour_.back().configuration.isHDR());
}

// A switch holds the pictures of the new format until their description is
// out: at each switch the viewer gets the description naming the new format,
// and the first picture in it is a keyframe that decodes in that format on
// its own. Description and picture travel as records of their own (one
// stream each through the relay), so the viewer may read the picture a
// moment before the description that went out ahead of it.
TEST_F(PublishEndToEnd, TheFirstPictureOfASwitchFollowsItsDescription) {
  const std::string room = "publish-gate-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.codec = codecs::EncodeCodec::hevc;
  options.transfer = ProgrammeTransfer::pq;
  options.bitDepth = 10;
  options.keyframeInterval = 100000;
  options.durationSeconds = 1.5;
  options.fast = true;
  options.audio = false;
  for (const char* change : {"0.5:transfer=sdr", "1:size=640x360"})
    options.schedule.push_back(*parseScheduledChange(change));
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options));
  ASSERT_EQ(publisher_->publisher().status().sent.videoFramesSent, 45u);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 45; })) << frameCount() << " of 45 frames";

  struct Switch {
    std::uint64_t frame;
    transport::SMTransferFunction transfer;
    bool hdr;
    int width;
    int height;
  };
  const std::vector<Switch> switches{{15, transport::SMTransferFunction::gamma24, false, 320, 180},
                                     {30, transport::SMTransferFunction::gamma24, false, 640, 360}};
  const std::lock_guard lock(mutex_);
  for (const auto& at : switches) {
    const auto first = std::ranges::find_if(
        frames_, [&](const auto& frame) { return (frame.timestampUs * 30 + 500'000) / 1'000'000 == at.frame; });
    ASSERT_NE(first, frames_.end()) << "frame " << at.frame;
    const auto index = static_cast<std::size_t>(first - frames_.begin());
    EXPECT_TRUE(first->isKeyframe) << "frame " << at.frame;
    // A description names the picture's format, read before the picture
    // or a moment after it; the colour message likewise.
    const auto description = std::ranges::find_if(metadata_, [&](const transport::StreamMetadata& m) {
      return m.video.color.transferFunction == at.transfer && m.video.width == at.width && m.video.height == at.height;
    });
    ASSERT_NE(description, metadata_.end()) << "frame " << at.frame;
    EXPECT_TRUE(
        std::ranges::any_of(colour_, [&](const auto& message) { return message.configuration.isHDR() == at.hdr; }))
        << "frame " << at.frame;
    auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
    auto picture = received_picture::decode(*decoder, *first, codecs::DecoderCodec::hevc);
    ASSERT_TRUE(picture.has_value()) << "frame " << at.frame;
    EXPECT_EQ((*picture)->width(), at.width);
    EXPECT_EQ((*picture)->height(), at.height);
    EXPECT_EQ(frameNumberOf(**picture), static_cast<std::uint32_t>(at.frame));
    // The picture before it is the last of the old format.
    ASSERT_GT(index, 0u);
    EXPECT_EQ((first - 1)->timestampUs, (at.frame - 1) * 1'000'000 / 30);
  }
}

// In real time a pause waits for the clock: the pictures and sound of its
// span never go out, the next picture (a keyframe) carries the frame the
// clock stands at, and a restart after it keeps the stream going.
TEST_F(PublishEndToEnd, ARealTimePauseWaitsForTheClockAndARestartFollows) {
  const std::string room = "publish-realtime-schedule-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.keyframeInterval = 100000;
  options.durationSeconds = 2.0;
  for (const char* change : {"0.5:pause=0.5", "1.5:restart"}) options.schedule.push_back(*parseScheduledChange(change));
  EventLines events;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options, events.hooks()));
  ASSERT_EQ(publisher_->publisher().status().sent.videoFramesSent, 45u);  // 60 less the 15 of the pause
  ASSERT_TRUE(eventually([&] { return frameCount() >= 45; })) << frameCount() << " of 45 frames";
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"paused at frame 15 for 0.5 s", "resumed at frame 30",
                                                      "restarted at frame 45 with the same stream id"}));
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> numbers;
  std::vector<std::uint64_t> keyframes;
  for (const auto& frame : frames_) {
    numbers.push_back((frame.timestampUs * 30 + 500'000) / 1'000'000);
    if (frame.isKeyframe) keyframes.push_back(numbers.back());
  }
  std::vector<std::uint64_t> expected(15);
  std::iota(expected.begin(), expected.end(), 0);
  for (std::uint64_t number = 30; number < 60; ++number) expected.push_back(number);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(keyframes, (std::vector<std::uint64_t>{0, 30, 45}));
  for (const auto& audio : audio_)
    EXPECT_FALSE(audio.timestamp >= 520'000 && audio.timestamp < 980'000) << "audio at " << audio.timestamp;
  EXPECT_TRUE(std::ranges::any_of(audio_, [](const auto& audio) { return audio.timestamp >= 1'000'000; }));
  ASSERT_GE(metadata_.size(), 2u);
  EXPECT_GT(metadata_.back().startTime, metadata_.front().startTime);
  EXPECT_EQ(metadata_.back().streamId, metadata_.front().streamId);
}

// A looped programme: one second encoded once, sent three times with
// running timestamps; its keyframe opens every round.
TEST_F(PublishEndToEnd, ALoopedProgrammeRepeatsItsUnitsWithRunningTimestamps) {
  const std::string room = "publish-loop-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.keyframeInterval = 100000;
  options.loopSeconds = 1;
  options.durationSeconds = 3.0;
  options.fast = true;
  options.audio = false;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options));
  ASSERT_EQ(publisher_->publisher().status().sent.videoFramesSent, 90u);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 90; })) << frameCount() << " of 90 frames";
  const std::lock_guard lock(mutex_);
  auto decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto& frame = frames_[i];
    EXPECT_EQ(frame.timestampUs, i * 1'000'000 / 30);
    EXPECT_EQ(frame.isKeyframe, i % 30 == 0) << "frame " << i;
    auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value()) << "frame " << i;
    EXPECT_EQ(frameNumberOf(**picture), i % 30);
  }
}

// A looped programme's pictures are coded once: a viewer's keyframe request
// is answered by the loop's next keyframe, and no other keyframe is made.
TEST_F(PublishEndToEnd, ALoopAnswersAKeyframeRequestWithItsNextKeyframe) {
  const std::string room = "publish-loop-request-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.keyframeInterval = 100000;
  options.loopSeconds = 1;
  options.durationSeconds = 3.0;
  options.audio = false;
  EventLines events;
  auto started = LocalPublisher::start(options, events.hooks());
  ASSERT_TRUE(started) << started.error().message;
  publisher_ = std::move(*started);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 5; }));
  const std::uint64_t before = publisher_->publisher().status().keyframeRequests;
  receiver_->requestKeyframe("test");
  ASSERT_TRUE(eventually([&] { return publisher_->publisher().status().keyframeRequests > before; }));
  const std::uint64_t answering = *publisher_->publisher().lastKeyframeRequestFrame();
  ASSERT_TRUE(publisher_->wait());
  ASSERT_EQ(publisher_->publisher().status().sent.videoFramesSent, 90u);
  ASSERT_TRUE(eventually([&] { return frameCount() >= 90; })) << frameCount() << " of 90 frames";
  const std::uint64_t nextKeyframe = (answering + 29) / 30 * 30;
  ASSERT_LT(nextKeyframe, 90u) << "the request came after the last round began";
  const auto lines = events.lines();
  EXPECT_NE(std::ranges::find(lines, "keyframe sent at frame " + std::to_string(nextKeyframe)), lines.end());
  const std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    EXPECT_EQ(frames_[i].frameId, i);
    EXPECT_EQ(frames_[i].isKeyframe, i % 30 == 0) << "frame " << i;
  }
}

// A looped programme with a schedule: a size switch re-encodes the loop in
// the new size (its picture at the switch a keyframe), a pause leaves out
// pictures and sound with the frame numbers following the clock afterwards,
// and a restart keeps the stream id with a later start time; each is told.
TEST_F(PublishEndToEnd, ALoopSwitchesPausesAndRestartsWithTheClock) {
  const std::string room = "publish-loop-schedule-" + std::to_string(rooms_++);
  startReceiver(room, false);
  PublishOptions options = optionsFor(room, false);
  options.keyframeInterval = 100000;  // keyframes only where the loop and the schedule need them
  options.loopSeconds = 1;
  options.durationSeconds = 3.0;
  options.fast = true;
  for (const char* change : {"0.5:size=640x360", "1.5:pause=0.5", "2.5:restart"})
    options.schedule.push_back(*parseScheduledChange(change));
  EventLines events;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options, events.hooks()));
  const std::size_t sent = publisher_->publisher().status().sent.videoFramesSent;
  EXPECT_EQ(sent, 75u);  // 90 frames less the 15 of the pause
  ASSERT_TRUE(eventually([&] { return frameCount() >= sent; })) << frameCount() << " of " << sent << " frames";
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return !metadata_.empty() && metadata_.back().startTime != metadata_.front().startTime && !audio_.empty() &&
           audio_.back().timestamp >= 2'900'000;
  }));
  EXPECT_EQ(events.lines(),
            (std::vector<std::string>{"switched to 640x360 at frame 15", "paused at frame 45 for 0.5 s",
                                      "resumed at frame 60", "restarted at frame 75 with the same stream id"}));

  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> keyframes;
  std::shared_ptr<codecs::VideoDecoder> decoder;
  for (const auto& frame : frames_) {
    const std::uint64_t number = (frame.timestampUs * 30 + 500'000) / 1'000'000;
    EXPECT_FALSE(number >= 45 && number < 60) << "frame " << number << " inside the pause";
    EXPECT_EQ(frame.timestampUs, number * 1'000'000 / 30);
    if (frame.isKeyframe) {
      keyframes.push_back(number);
      decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});  // a new size may start here
    }
    ASSERT_TRUE(decoder) << "frame " << number << " before any keyframe";
    auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::h264);
    ASSERT_TRUE(picture.has_value()) << "frame " << number;
    EXPECT_EQ((*picture)->width(), number < 15 ? 320 : 640) << "frame " << number;
    const auto code = readCheckedFrameCode((*picture)->width(), (*picture)->height(), 8,
                                           [&](int x, int y) { return lumaAt(**picture, x, y); });
    ASSERT_TRUE(code.has_value()) << "frame " << number;
    EXPECT_TRUE(code->checkRight()) << "frame " << number;
    EXPECT_EQ(code->number, number % 30) << "frame " << number;
  }
  // The loop's own keyframe, the switch's (in every round of the new
  // loop), the resume's and the restart's.
  EXPECT_EQ(keyframes, (std::vector<std::uint64_t>{0, 15, 30, 60, 75}));
  for (const auto& audio : audio_)
    EXPECT_FALSE(audio.timestamp >= 1'520'000 && audio.timestamp < 1'980'000) << "audio at " << audio.timestamp;

  std::vector<transport::StreamMetadata> changes;
  for (const auto& metadata : metadata_)
    if (changes.empty() || metadata.revision != changes.back().revision) changes.push_back(metadata);
  ASSERT_EQ(changes.size(), 3u);
  for (const auto& change : changes) EXPECT_EQ(change.streamId, changes[0].streamId);
  EXPECT_EQ(changes[0].video.width, 320);
  EXPECT_EQ(changes[1].video.width, 640);
  EXPECT_EQ(changes[1].startTime, changes[0].startTime);
  EXPECT_GE(changes[2].startTime, changes[1].startTime + std::chrono::seconds(1));
}

// An AV1 programme's transfer switch: a new encode session in the new
// format, its description and colour message reaching the viewer before
// the new session's first picture, a keyframe. After a pause the pictures
// resume where the clock stands, from a keyframe.
TEST_F(PublishEndToEnd, AnAV1TransferSwitchIsDescribedBeforeItsFirstKeyframe) {
  const std::string room = "publish-av1-switch-" + std::to_string(rooms_++);
  startReceiver(room, false);
  // The pictures that had arrived as each description came.
  std::mutex arrivals;
  std::vector<std::pair<transport::SMTransferFunction, std::size_t>> described;
  auto subscription = receiver_->metadataReceived().subscribe([&](const transport::StreamMetadata& m) {
    const std::size_t pictures = frameCount();
    const std::lock_guard lock(arrivals);
    described.emplace_back(m.video.color.transferFunction, pictures);
  });
  PublishOptions options = optionsFor(room, false);
  options.codec = codecs::EncodeCodec::av1;
  options.transfer = ProgrammeTransfer::hlg;
  options.bitDepth = 10;
  options.keyframeInterval = 100000;
  options.fast = true;
  options.audio = false;
  for (const char* change : {"1:transfer=sdr", "1.5:pause=0.2"})
    options.schedule.push_back(*parseScheduledChange(change));
  EventLines events;
  ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options, events.hooks()));
  ASSERT_TRUE(eventually([&] { return frameCount() >= 54; })) << frameCount() << " of 54 frames";
  EXPECT_EQ(events.lines(), (std::vector<std::string>{"switched to sdr at frame 30", "paused at frame 45 for 0.2 s",
                                                      "resumed at frame 51"}));
  {
    const std::lock_guard lock(arrivals);
    const auto sdr = std::ranges::find(described, transport::SMTransferFunction::gamma24,
                                       &std::pair<transport::SMTransferFunction, std::size_t>::first);
    ASSERT_NE(sdr, described.end());
    EXPECT_LE(sdr->second, 30u) << "the new description came after the new pictures";
    ASSERT_FALSE(described.empty());
    EXPECT_EQ(described.front().first, transport::SMTransferFunction::hlg);
  }
  // The colour message kept and sent again each second is the new one (the
  // relay may reorder side data, so the latest to arrive is waited for).
  EXPECT_TRUE(eventually([&] {
    const std::lock_guard lock(mutex_);
    return colour_.size() >= 2 && !colour_.back().configuration.isHDR();
  }));
  const std::lock_guard lock(mutex_);
  ASSERT_EQ(frames_.size(), 54u);  // 60 less the 6 of the pause
  std::shared_ptr<codecs::VideoDecoder> decoder;
  for (const auto& frame : frames_) {
    const std::uint64_t number = (frame.timestampUs * 30 + 500'000) / 1'000'000;
    EXPECT_FALSE(number >= 45 && number < 51) << "frame " << number << " inside the pause";
    EXPECT_EQ(frame.isKeyframe, number == 0 || number == 30 || number == 51) << "frame " << number;
    if (frame.isKeyframe) decoder = codecs::VideoDecoder::create(codecs::DecoderConfig{});
    ASSERT_TRUE(decoder) << "frame " << number << " before any keyframe";
    auto picture = received_picture::decode(*decoder, frame, codecs::DecoderCodec::av1);
    ASSERT_TRUE(picture.has_value()) << "frame " << number;
    EXPECT_EQ(frameNumberOf(**picture), number);
  }
  EXPECT_TRUE(colour_.front().configuration.isHDR());
}

// A looped programme's sound in every format the publisher sends: each
// flash's click, read back as a player reads the stream, within one audio
// packet of the flash's own time, as fast as it goes and in real time,
// where the sound keeps its own clock (the largest packets so: a burst of
// them may overrun a slow viewer's relay queue).
TEST_F(PublishEndToEnd, ALoopsSoundKeepsEachClickWithItsFlashInEveryFormat) {
  struct LoopSoundCase {
    const char* name;
    PublishAudioCodec codec;
    int rate;
    int channels;
    std::int64_t packetFrames;
    bool fast = true;
  };
  const std::vector<LoopSoundCase> cases{
      {"opus stereo", PublishAudioCodec::opus, 48000, 2, 960},
      {"opus 16 channels", PublishAudioCodec::opus, 48000, 16, 960},
      {"aac", PublishAudioCodec::aac, 48000, 2, 1024},
      {"aac in real time", PublishAudioCodec::aac, 48000, 2, 1024, false},
      {"pcm16", PublishAudioCodec::pcm16, 48000, 2, 960},
      {"pcm16 at 44.1 kHz", PublishAudioCodec::pcm16, 44100, 2, 882},
      {"pcm24 in real time", PublishAudioCodec::pcm24, 48000, 2, 960, false},
      {"pcm24 at 44.1 kHz in real time", PublishAudioCodec::pcm24, 44100, 2, 882, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.reset();
    if (receiver_) receiver_->disconnect();
    {
      const std::lock_guard lock(mutex_);
      frames_.clear();
      audio_.clear();
      metadata_.clear();
    }
    const std::string room = "publish-loop-sound-" + std::to_string(rooms_++);
    startReceiver(room, false);
    PublishOptions options = optionsFor(room, false);
    options.loopSeconds = 1;
    options.fast = c.fast;
    options.audioCodec = c.codec;
    options.audioSampleRate = c.rate;
    options.audioChannels = c.channels;
    ASSERT_NO_FATAL_FAILURE(publishToTheEnd(options));
    // The sound up to the second flash and a little after it.
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex_);
      return !metadata_.empty() && !audio_.empty() && audio_.back().timestamp >= 1'100'000;
    }));
    const auto description = publisher_->publisher().description();
    ASSERT_TRUE(description.has_value());

    const std::lock_guard lock(mutex_);
    EXPECT_EQ(metadata_.front().audio, description->audio);
    const auto configuration = transport::NativePlaybackAudioConfiguration::decoderFor(description->audio, false);
    AudioFormatTimeline timeline{c.rate, {}};
    std::map<std::uint64_t, const transport::AudioFrame*> byTime;
    for (const auto& frame : audio_) byTime[frame.timestamp] = &frame;
    if (c.codec == PublishAudioCodec::opus) {
      const auto head = configuration.opusHead();
      ASSERT_TRUE(head.has_value());
      auto decoder =
          codecs::OpusProgrammeDecoder::create(c.rate, std::min(c.channels, 8), std::span(*head), std::nullopt);
      ASSERT_TRUE(decoder.has_value());
      const auto channels = static_cast<int>((*decoder)->outputChannelCount());
      for (const auto& [timestamp, frame] : byTime) {
        auto decoded = (*decoder)->decode(frame->data, std::nullopt,
                                          platform::MediaTime(static_cast<std::int64_t>(timestamp), 1'000'000));
        ASSERT_TRUE(decoded.has_value());
        if (!decoded->audioData) continue;
        const auto at = decoded->timestamp.converted(1'000'000);
        ASSERT_TRUE(at.has_value());
        timeline.place(static_cast<std::uint64_t>(at->value), audioFormatFloats(*decoded->audioData), channels);
      }
    } else if (c.codec == PublishAudioCodec::aac) {
      const auto asc = configuration.aacAudioSpecificConfig();
      ASSERT_TRUE(asc.has_value());
      auto decoder = codecs::AACDecoderWrapper::create(c.rate, c.channels, std::span<const std::uint8_t>(*asc));
      ASSERT_TRUE(decoder.has_value());
      for (const auto& [timestamp, frame] : byTime) {
        const auto decoded = (*decoder)->decode(frame->data);
        ASSERT_TRUE(decoded.has_value());
        timeline.place(timestamp, audioFormatFloats(*decoded), c.channels);
      }
    } else {
      const int bits = c.codec == PublishAudioCodec::pcm16 ? 16 : 24;
      EXPECT_EQ(description->audio.bitsPerSample, bits);
      for (const auto& [timestamp, frame] : byTime)
        timeline.place(timestamp, audioFormatIntegers(frame->data, bits), c.channels);
    }
    const ProgrammeClock clock(options.rate);
    // (AAC's first packet, its priming, is not sent: the first flash is
    // judged in the other formats only.)
    for (const std::uint64_t flash : {0u, 30u}) {
      if (flash == 0 && c.codec == PublishAudioCodec::aac) continue;
      const auto flashSample = static_cast<std::int64_t>(clock.frameAudioSample(flash, c.rate));
      const auto onset = timeline.onsetNear(flashSample);
      ASSERT_TRUE(onset.has_value()) << "no click near frame " << flash;
      EXPECT_LT(std::abs(*onset - flashSample), c.packetFrames)
          << "click of frame " << flash << " at " << *onset << ", flash at " << flashSample;
    }
  }
}

TEST_F(PublishEndToEnd, TheSideDataAlsoGoesIntoTheRoomAsTheStreamerPublishesIt) {
  using namespace platform::room;
  auto service = std::make_shared<LoopbackRoom>();
  service->createRoom("dev");
  auto grant = [&](const char* token, const char* identity) {
    LoopbackGrant granted;
    granted.room = "dev";
    granted.identity = identity;
    service->registerGrant(token, granted);
  };
  grant("streamer-token", "streamer");
  grant("viewer-token", "viewer-1");
  LoopbackRoomLink link(service);
  auto join = [&](const char* token) {
    auto room = Room::create(link);
    std::promise<bool> connected;
    room->connect(LoopbackRoom::kUrl, token, {}, [&](RoomResult<void> result) { connected.set_value(result.has_value()); });
    EXPECT_TRUE(connected.get_future().get());
    return room;
  };
  auto streamerRoom = join("streamer-token");
  auto viewerRoom = join("viewer-token");
  auto recorder = std::make_shared<test_support::RoomEventRecorder>();
  viewerRoom->addDelegate(recorder);

  const std::string relayRoom = "publish-room-" + std::to_string(rooms_++);
  PublishOptions options = optionsFor(relayRoom, false);
  options.durationSeconds = 1.5;
  options.keyframeInterval = 100000;  // the first keyframe only, unless asked
  options.audio = false;
  auto started = LocalPublisher::start(options, PublisherHooks{.room = streamerRoom});
  ASSERT_TRUE(started) << started.error().message;
  publisher_ = std::move(*started);
  std::mutex noted;
  std::vector<std::string> notes;
  const auto control = listenForRoomControl(*streamerRoom, [&](const std::string& line) {
    const std::lock_guard lock(noted);
    notes.push_back(line);
  });
  // A viewer's keyframe request in the room is answered by a keyframe; a
  // codec announcement on an editorial room's control topic is only noted,
  // and what is not understood is left alone.
  ASSERT_TRUE(eventually([&] { return publisher_->publisher().status().framesEncoded >= 5; }));
  for (const auto& [topic, request] : {std::pair{"qel/control", R"({"type":"keyframe-request"})"},
                                       std::pair{"editorial/control", R"({"type":"codec-capabilities","codecs":[]})"},
                                       std::pair{"editorial/control", R"({"type":"no-such-request"})"},
                                       std::pair{"qel/chat", R"({"type":"keyframe-request"})"}}) {
    const std::string text = request;
    std::promise<bool> sent;
    viewerRoom->localParticipant()->publishData(std::vector<std::uint8_t>(text.begin(), text.end()),
                                                DataPublishOptions{topic, true, {}},
                                                [&](RoomResult<void> result) { sent.set_value(result.has_value()); });
    EXPECT_TRUE(sent.get_future().get()) << topic;
  }
  ASSERT_TRUE(publisher_->wait());
  EXPECT_EQ(publisher_->publisher().status().sent.keyframesSent, 2u);
  {
    const std::lock_guard lock(noted);
    EXPECT_EQ(notes, (std::vector<std::string>{"room: keyframe request from viewer-1",
                                               "room: codec announcement (codec-capabilities) from viewer-1"}));
  }
  const auto description = publisher_->publisher().description();
  ASSERT_TRUE(description.has_value());

  std::vector<std::string> data;
  std::size_t timecodes = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> colour;
  ASSERT_TRUE(eventually([&] {
    for (auto& line : recorder->takeData()) {
      if (line.starts_with("streamer qel/metadata ")) metadata = line.substr(22);
      if (line.starts_with("streamer qel/color ")) colour = line.substr(19);
      if (line.starts_with("streamer qel/timecode ")) ++timecodes;
    }
    return metadata && colour && timecodes >= 40;
  })) << timecodes << " timecodes";
  const auto decoded = transport::StreamMetadata::decode(*metadata);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *description);
  const std::vector<std::uint8_t> colourBytes(colour->begin(), colour->end());
  const auto message = color::ColorMetadataMessage::decode(colourBytes);
  ASSERT_TRUE(message.has_value());
  EXPECT_FALSE(message->configuration.isHDR());
  publisher_.reset();
  std::promise<void> left;
  viewerRoom->disconnect([&](RoomResult<void>) { left.set_value(); });
  left.get_future().wait();
  std::promise<void> streamerLeft;
  streamerRoom->disconnect([&](RoomResult<void>) { streamerLeft.set_value(); });
  streamerLeft.get_future().wait();
}

}  // namespace
}  // namespace qel::publish
