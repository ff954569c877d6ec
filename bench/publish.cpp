// The development publisher's real-time margin and what its sending road
// costs, on two cores (the program keeps itself to two of the CPUs it may
// use, so every thread it starts shares them, the relay's too).
//
// The measured road: a 1080p60 H.264 + AAC file (ffmpeg's testsrc2 and a
// sine, 10 s, made once per run in a temporary folder) opened as a sending
// source, looping, through a SendingRoad in a room of its own -> its
// session orchestrator, video pipeline and the streamer's video encoder ->
// the stream sender the transport service makes -> an in-process local
// relay. The file's pictures are asked for as soon as the road has room
// for the next, so the figure is the road's margin over real time rather
// than the file's own frame rate.
//
// Beside it, printed for reference: qel_publish's road for a programme
// without a schedule (the programme's pictures and sound as capture
// sources, the same road), 1080p60 as fast as it goes; and a bare
// reference for that programme: the same pictures encoded with libx264
// straight through libavcodec (the settings the road's encoder opens the
// library with, read back from it) and cut into chunk packets of the
// sender's relay size, handed to a relay publisher transport's
// sendRawPacket. Programme road and reference alternate, the best of two
// each.
//
// Prints:
//   ratio publish-realtime-1080p60: <file road's H.264 frames encoded and sent per second ÷ 60> (goal >= 1)
//   ratio publish-realtime-1080p60-hevc10: <the programme road's HEVC 10-bit PQ frames/s ÷ 60> (no goal)
//   ratio publish-sender-overhead: <programme road frames/s ÷ reference frames/s> (goal >= 0.9)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <stdlib.h>

#include <spdlog/spdlog.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "bench_support.hpp"
#include "codecs/encoder/video_encoder.hpp"
#include "codecs/encoder/vt_session_manager.hpp"
#include "codecs/libav_handles.hpp"
#include "codecs/libav_library_options.hpp"
#include "core/captured_video_frame.hpp"
#include "core/media_source.hpp"
#include "core/video_source.hpp"
#include "core/video_source_info.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "publish/local_publisher.hpp"
#include "publish/programme_room.hpp"
#include "publish/programme_video_source.hpp"
#include "services/streamer/file_sending_source.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/sending_road_room.hpp"
#include "relay/local_relay.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "bench-publisher";
// 4 s of 1080p60 for H.264; HEVC 10-bit codes at a fraction of real time on
// two cores (a quarter of it on a quiet machine, far less on a busy one), so
// it gets 1 s to keep the program within its minute.
constexpr int kFrames = 240;
constexpr int kHevcFrames = 60;
constexpr int kAttempts = 2;
// The file road's pictures: 15 s of 1080p60, so the 10 s file loops once
// under them.
constexpr int kFileFrames = 900;
// The stream sender's whole chunk packet on the relay path (header
// included), as it cuts a frame when no fixed size is configured.
constexpr std::size_t kRelayChunkBytes = 49152;

publish::PublishOptions programmeOptions(std::uint16_t relayPort, const char* room, codecs::EncodeCodec codec,
                                         int bitDepth, publish::ProgrammeTransfer transfer, int frames) {
  publish::PublishOptions options;
  options.relayUrl = relay::LocalRelay::receiverUrl(relayPort);
  options.room = room;
  options.token = kToken;
  options.codec = codec;
  options.bitDepth = bitDepth;
  options.transfer = transfer;
  options.width = 1920;
  options.height = 1080;
  options.rate = *publish::programmeRateNamed("60");
  options.threads = 2;
  options.durationSeconds = static_cast<double>(frames) / 60.0;
  options.fast = true;
  options.quiet = true;
  return options;
}

// Frames through a road or the reference: those counted after the first
// one went out, over the time since.
struct Throughput {
  std::uint64_t frames = 0;
  double seconds = 0;
  std::uint64_t lost = 0;  // of the programme, never sent
  double framesPerSecond() const { return seconds > 0 ? static_cast<double>(frames) / seconds : 0; }
};

// Keeps the program, and every thread it starts from here on, to the
// first two CPUs it may use; says which.
std::string twoCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "(all: the allowed set could not be read)";
  cpu_set_t two;
  CPU_ZERO(&two);
  std::string named;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    named += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
  }
  if (sched_setaffinity(0, sizeof two, &two) != 0) return "(all: they could not be narrowed)";
  return named;
}

// ---- qel_publish's road ---------------------------------------------------

// The road's pictures encoded and taken by the sender, from the first one
// the publisher tells of to the last; pictures the road lost (its encoder
// rebuilt after a stall, on a crowded machine) are counted apart. Nothing
// when the run failed or sent nothing.
std::optional<Throughput> roadThroughput(const publish::PublishOptions& options, int frames) {
  auto publisher = publish::LocalPublisher::start(options);
  if (!publisher) {
    std::fprintf(stderr, "publisher: %s\n", publisher.error().message.c_str());
    return std::nullopt;
  }
  auto& road = (*publisher)->publisher();
  // The run ends by itself with its duration, whether every picture went
  // or not: its end is watched beside the counts.
  auto run = std::async(std::launch::async, [&local = **publisher] { return local.wait(); });
  const auto finished = [&] { return run.wait_for(0s) == std::future_status::ready; };
  const auto sent = [&] { return road.status().sent.videoFramesSent; };
  // From the first picture on: the relay's and the room's set-up are not
  // the road's throughput.
  while (sent() == 0 && !finished()) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const std::uint64_t first = sent();
  const auto all = static_cast<std::uint64_t>(frames);
  std::uint64_t latest = first;
  auto end = start;
  while (latest < all && !finished()) {
    std::this_thread::sleep_for(1ms);
    if (const auto now = sent(); now != latest) {
      latest = now;
      end = Clock::now();
    }
  }
  if (auto done = run.get(); !done) {
    std::fprintf(stderr, "publisher: %s\n", done.error().message.c_str());
    return std::nullopt;
  }
  if (const auto now = sent(); now != latest) {
    latest = now;
    end = Clock::now();
  }
  if (first == 0 || latest <= first) {
    std::fprintf(stderr, "publisher: %llu of %d pictures sent\n", static_cast<unsigned long long>(latest), frames);
    return std::nullopt;
  }
  return Throughput{latest - first, std::chrono::duration<double>(end - start).count(), all - std::min(all, latest)};
}

// ---- a file through the sending road --------------------------------------

// The file's pictures asked for as soon as the road has room for the next
// (the capture thread waits for the encoder and the sender instead of
// dropping), where a file's would be taken at its frame rate.
class AsFastAsTaken final : public core::VideoSource {
 public:
  explicit AsFastAsTaken(std::shared_ptr<core::VideoSource> file) : file_(std::move(file)) {}
  std::string name() const override { return file_->name(); }
  std::expected<void, core::SourceError> start() override { return file_->start(); }
  void stop() override { file_->stop(); }
  std::optional<core::CapturedVideoFrame> captureFrame() override { return file_->captureFrame(); }
  std::optional<core::VideoSourceInfo> sourceInfo() const override { return file_->sourceInfo(); }
  bool keepsEveryPicture() const override { return true; }

 private:
  const std::shared_ptr<core::VideoSource> file_;
};

// A temporary folder, gone with the program's end however it ends.
struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The file ffmpeg makes: 10 s of 1080p60 H.264 (its own pattern, so the
// encoder has motion to code) with an AAC sine beside it.
std::optional<std::filesystem::path> makeFile(const std::filesystem::path& folder) {
  const auto path = folder / "testsrc2-1080p60.mp4";
  const std::string command =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -preset veryfast "
      "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -c:a aac -shortest '" +
      path.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return path;
}

// The road's pictures encoded and taken by the sender from the first one
// on, until `frames` more have gone (the file loops under them); nothing
// when the road did not open, start or send them within a bound.
std::optional<Throughput> fileRoadThroughput(const publish::PublishOptions& options, const std::filesystem::path& file,
                                             int frames) {
  platform::SerialQueue main("com.qel.bench.file-road", "bench-file-road");
  platform::SerialQueue loading("com.qel.bench.file-load", "bench-file-load");
  publish::ProgrammeRoom room(main);
  if (auto joined = room.join(options, nullptr); !joined) {
    std::fprintf(stderr, "file road: %s\n", joined.error().message.c_str());
    return std::nullopt;
  }
  services::streamer::SendingRoadOptions roadOptions;
  roadOptions.link = room.linkOptions(options);
  auto road = services::streamer::SendingRoad::open(main, std::move(roadOptions), room.room());
  if (!road) {
    std::fprintf(stderr, "file road: %s\n", road.error().message.c_str());
    return std::nullopt;
  }
  auto source = services::streamer::openFileSendingSource(
      {.path = file, .loop = true, .encoding = *options.encoderConfig(), .audio = options.audioSettings()}, loading);
  if (!source) {
    std::fprintf(stderr, "file road: %s\n", source.error().c_str());
    return std::nullopt;
  }
  source->video = std::make_shared<AsFastAsTaken>(std::move(source->video));
  source->live = false;
  services::streamer::SendingRoadStream stream;
  stream.name = "bench file";
  if (auto started = (*road)->start(std::move(*source), std::move(stream)); !started) {
    std::fprintf(stderr, "file road: %s\n", started.error().message.c_str());
    return std::nullopt;
  }
  const auto sent = [&] { return (*road)->framesSent(); };
  const auto patience = Clock::now() + 20s + std::chrono::seconds(frames / 10);
  const auto over = [&] { return Clock::now() > patience || (*road)->end().has_value(); };
  while (sent() == 0 && !over()) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  const std::uint64_t first = sent();
  const std::uint64_t last = first + static_cast<std::uint64_t>(frames);
  std::uint64_t latest = first;
  auto end = start;
  while (latest < last && !over()) {
    std::this_thread::sleep_for(1ms);
    if (const auto now = sent(); now != latest) {
      latest = now;
      end = Clock::now();
    }
  }
  const auto ended = (*road)->end();
  (*road)->stop();
  road->reset();
  room.leave();
  if (first == 0 || latest < last) {
    std::fprintf(stderr, "file road: %llu of %d pictures sent%s%s\n", static_cast<unsigned long long>(latest - first),
                 frames, ended ? ": " : "", ended ? ended->message.c_str() : "");
    return std::nullopt;
  }
  return Throughput{latest - first, std::chrono::duration<double>(end - start).count()};
}

// ---- the bare reference ---------------------------------------------------

// What the road's encoder opened libx264 with, read back from the library
// after the first picture (its own record of the settings it runs with).
struct LibrarySettings {
  codecs::CompressionEffectiveSettings effective;
  int threads = 0;
};

std::optional<LibrarySettings> roadEncoderSettings(const core::VideoEncoderConfig& config,
                                                   const std::shared_ptr<platform::PixelBuffer>& picture) {
  codecs::VideoCompressionSession* session = nullptr;
  codecs::VideoEncoderDependencies dependencies;
  dependencies.makeSession = [&session](std::int32_t width, std::int32_t height, platform::FourCharCode codecType,
                                        platform::FourCharCode input, bool hardware,
                                        codecs::VTCompressionOutputCallback callback, void* refCon) {
    auto created = codecs::VTSessionManager::createSession(width, height, codecType, input, hardware, callback, refCon);
    if (created) session = created->get();
    return created;
  };
  std::mutex lock;
  std::condition_variable coded;
  bool answered = false;
  codecs::VideoEncoder encoder(config, {}, std::move(dependencies));
  encoder.setOnTimedAnnexBFrame([&](const codecs::AnnexBBytes&, bool, platform::MediaTime, std::uint64_t) {
    const std::lock_guard guard(lock);
    answered = true;
    coded.notify_all();
  });
  if (!encoder.start()) return std::nullopt;
  encoder.encode(picture, platform::MediaTime(0, 60), platform::MediaTime(1, 60));
  std::optional<codecs::CompressionEffectiveSettings> effective;
  {
    std::unique_lock guard(lock);
    if (coded.wait_for(guard, 10s, [&] { return answered; }) && session) effective = session->effectiveSettings();
  }
  encoder.invalidate();
  if (!effective || effective->encoder != "libx264") return std::nullopt;
  const auto threads = effective->libraryOptions.find("threads");
  if (threads == effective->libraryOptions.end()) return std::nullopt;
  return LibrarySettings{*effective, std::atoi(threads->second.c_str())};
}

// libx264 opened as the road's encoder opens it.
codecs::libav::ContextHandle openLibx264(const LibrarySettings& settings, const core::VideoEncoderConfig& config) {
  const auto& e = settings.effective;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return nullptr;
  codecs::libav::ContextHandle context(avcodec_alloc_context3(codec));
  context->width = static_cast<int>(config.width);
  context->height = static_cast<int>(config.height);
  context->pix_fmt = av_get_pix_fmt(e.pixelFormat.c_str());
  const AVRational rate = av_d2q(e.frameRate, 1000000);
  context->time_base = AVRational{rate.den, rate.num};
  context->framerate = rate;
  context->gop_size = e.gopSize;
  context->keyint_min = 1;
  context->max_b_frames = 0;
  context->thread_count = settings.threads;
  context->bit_rate = e.bitRate;
  context->rc_max_rate = e.maxRate;
  context->rc_buffer_size = static_cast<int>(e.bufferSize);
  context->color_primaries = static_cast<AVColorPrimaries>(e.colourPrimaries);
  context->color_trc = static_cast<AVColorTransferCharacteristic>(e.transferCharacteristics);
  context->colorspace = static_cast<AVColorSpace>(e.matrixCoefficients);
  context->color_range = e.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  av_opt_set(context->priv_data, "preset", e.preset.c_str(), 0);
  if (!e.tune.empty()) av_opt_set(context->priv_data, "tune", e.tune.c_str(), 0);
  if (!e.profile.empty()) av_opt_set(context->priv_data, "profile", e.profile.c_str(), 0);
  av_opt_set_int(context->priv_data, "forced-idr", 1, 0);
  std::string parameters = "scenecut=0:rc-lookahead=" + std::to_string(e.lookahead) + ":sync-lookahead=0";
  if (e.lookahead == 0) parameters += ":mbtree=0";
  av_opt_set(context->priv_data, "x264-params", parameters.c_str(), 0);
  if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return context;
}

// The programme's bi-planar picture in the library's planar layout, as the
// road's encoder copies it.
bool fillPlanar(AVFrame& frame, const platform::PixelBuffer& picture) {
  if (av_frame_make_writable(&frame) < 0) return false;
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0],
                picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0),
                static_cast<std::size_t>(frame.width));
  const int chromaWidth = picture.planeWidth(1);
  for (int y = 0; y < picture.planeHeight(1); ++y) {
    const auto* in = picture.baseAddress(1) + static_cast<std::size_t>(y) * picture.bytesPerRow(1);
    auto* cb = frame.data[1] + static_cast<std::ptrdiff_t>(y) * frame.linesize[1];
    auto* cr = frame.data[2] + static_cast<std::ptrdiff_t>(y) * frame.linesize[2];
    for (int x = 0; x < chromaWidth; ++x) {
      cb[x] = in[2 * x];
      cr[x] = in[2 * x + 1];
    }
  }
  return true;
}

// One coded frame cut into the sender's relay chunks and handed to the
// transport, each frame after the transport has the room the road leaves
// before it hands the sender a picture.
class ChunkSender {
 public:
  explicit ChunkSender(transport::QUICRelayTransport& transport) : transport_(transport) {}

  bool send(std::span<const std::uint8_t> frame, bool keyframe, std::uint64_t timestampUs) {
    const std::int64_t limit = transport::HybridP2PTransport::processRawPendingSendsLimit();
    const std::int64_t headroom = std::min(services::streamer::kPictureSendHeadroom, limit / 2);
    while (transport_.pendingSends() + headroom >= limit) std::this_thread::sleep_for(1ms);
    constexpr std::size_t maxPayload = kRelayChunkBytes - transport::HybridStreamSender::kChunkHeaderSize;
    const std::size_t count = std::max<std::size_t>(1, (frame.size() + maxPayload - 1) / maxPayload);
    for (std::size_t i = 0; i < count; ++i) {
      const auto payload = frame.subspan(i * maxPayload, std::min(maxPayload, frame.size() - i * maxPayload));
      packet_.resize(transport::HybridStreamSender::kChunkHeaderSize + payload.size());
      if (!transport::VideoPacketizer::writeChunk(packet_, frameId_, static_cast<std::uint16_t>(i),
                                                  static_cast<std::uint16_t>(count), keyframe, 0, timestampUs,
                                                  static_cast<std::uint32_t>(frame.size()), payload) ||
          !transport_.sendRawPacket(packet_))
        return false;
    }
    ++frameId_;
    return true;
  }

 private:
  transport::QUICRelayTransport& transport_;
  std::vector<std::uint8_t> packet_;
  std::uint32_t frameId_ = 0;
};

std::shared_ptr<transport::QUICRelayTransport> connectedTransport(const publish::PublishOptions& options) {
  transport::QUICRelayTransportOptions transportOptions;
  transportOptions.environment = [environment = publish::backendEnvironment(options.backend)] { return environment; };
  transportOptions.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
  auto transport = transport::QUICRelayTransport::create(std::move(transportOptions));
  transport->connect(options.relayUrl, options.token, options.room);
  const auto patience = Clock::now() + 20s;
  while (transport->state() != transport::QUICRelayState::connected && Clock::now() < patience)
    std::this_thread::sleep_for(5ms);
  if (transport->state() == transport::QUICRelayState::connected) return transport;
  transport->disconnect();
  return nullptr;
}

// The reference's frames drawn, encoded and handed to the transport, from
// the first coded frame sent to the last; nothing when it failed. The
// library's recorded settings land in `recorded`.
std::optional<Throughput> referenceThroughput(const publish::PublishOptions& options,
                                              const core::VideoEncoderConfig& config, const LibrarySettings& settings,
                                              int frames, std::map<std::string, std::string, std::less<>>& recorded) {
  auto transport = connectedTransport(options);
  if (!transport) {
    std::fprintf(stderr, "reference: the relay did not take the publisher\n");
    return std::nullopt;
  }
  auto context = openLibx264(settings, config);
  codecs::libav::FrameHandle planar(av_frame_alloc());
  codecs::libav::PacketHandle packet(av_packet_alloc());
  publish::ProgrammeVideoSource source(options.rate, config, publish::ProgrammePacing::fast);
  if (!context || !planar || !packet || !source.start()) {
    std::fprintf(stderr, "reference: libx264 or the programme source did not open\n");
    transport->disconnect();
    return std::nullopt;
  }
  planar->format = context->pix_fmt;
  planar->width = context->width;
  planar->height = context->height;
  if (av_frame_get_buffer(planar.get(), 0) < 0) {
    transport->disconnect();
    return std::nullopt;
  }
  ChunkSender chunks(*transport);
  std::uint64_t sent = 0;
  bool failed = false;
  Clock::time_point first;
  Clock::time_point last;
  const auto drain = [&] {
    while (!failed && avcodec_receive_packet(context.get(), packet.get()) == 0) {
      const std::span<const std::uint8_t> coded(packet->data, static_cast<std::size_t>(packet->size));
      if (sent == 0) recorded = codecs::libav::readLibraryOptions(coded);
      const auto timestampUs = static_cast<std::uint64_t>(packet->pts) * 1'000'000 / 60;
      failed = !chunks.send(coded, (packet->flags & AV_PKT_FLAG_KEY) != 0, timestampUs);
      last = Clock::now();
      if (sent++ == 0) first = last;
      av_packet_unref(packet.get());
    }
  };
  for (int frame = 0; frame < frames && !failed; ++frame) {
    const auto captured = source.captureFrame();
    if (!captured || !fillPlanar(*planar, *captured->pixelBuffer)) {
      failed = true;
      break;
    }
    planar->pts = frame;
    planar->pict_type = frame == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context.get(), planar.get()) < 0) failed = true;
    drain();
  }
  if (!failed && avcodec_send_frame(context.get(), nullptr) == 0) drain();
  source.stop();
  // What the transport still holds reaches the relay before it goes, as
  // the road's does (untimed, as there).
  const auto drained = Clock::now() + 2s;
  while (transport->pendingSends() > 0 && Clock::now() < drained) std::this_thread::sleep_for(5ms);
  transport->disconnect();
  if (failed || sent != static_cast<std::uint64_t>(frames)) {
    std::fprintf(stderr, "reference: %llu of %d frames sent\n", static_cast<unsigned long long>(sent), frames);
    return std::nullopt;
  }
  return Throughput{sent - 1, std::chrono::duration<double>(last - first).count()};
}

// The settings libx264 recorded in the reference's first frame against the
// road's; the differences, one line each ("key road=... reference=...").
void printSettingDifferences(const LibrarySettings& road,
                             const std::map<std::string, std::string, std::less<>>& reference) {
  if (reference.empty()) {
    std::printf("reference: libx264 recorded no settings to compare\n");
    return;
  }
  int differences = 0;
  for (const auto& [key, value] : road.effective.libraryOptions) {
    const auto found = reference.find(key);
    const std::string other = found == reference.end() ? "(none)" : found->second;
    if (other == value) continue;
    ++differences;
    std::printf("settings differ: %s road=%s reference=%s\n", key.c_str(), value.c_str(), other.c_str());
  }
  if (differences == 0)
    std::printf("reference: libx264 records the same %zu settings as the road's encoder\n",
                road.effective.libraryOptions.size());
}

void printRoadRun(const char* name, const Throughput& run) {
  std::printf("%s: %llu frames encoded and sent in %.2f s (%.1f frames/s)", name,
              static_cast<unsigned long long>(run.frames), run.seconds, run.framesPerSecond());
  if (run.lost > 0) std::printf(", %llu of the programme's pictures lost", static_cast<unsigned long long>(run.lost));
  std::printf("\n");
}

std::optional<double> best(std::optional<double> a, std::optional<Throughput> b) {
  if (!b) return a;
  return std::max(a.value_or(0), b->framesPerSecond());
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  av_log_set_level(AV_LOG_ERROR);
  // The file is made before the program narrows itself to two cores, with
  // all the machine has: it is material, not measured.
  std::string pattern = (std::filesystem::temp_directory_path() / "qel-bench-publish-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const RemovedAtEnd folder{pattern};
  std::fprintf(stderr, "coding the 1080p60 file ...\n");
  const auto file = makeFile(folder.path);
  if (!file) std::fprintf(stderr, "the ffmpeg program did not make the file\n");
  const auto cpus = twoCpus();
  std::printf("on CPUs %s\n", cpus.c_str());
  relay::RelayOptions relayOptions;
  relayOptions.port = 0;
  if (!relayOptions.tokens.add(relay::RelayRole::publisher, "*", kToken)) return 1;
  auto relay = relay::LocalRelay::start(std::move(relayOptions));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*relay)->port();
  using publish::ProgrammeTransfer;
  const auto h264 = programmeOptions(port, "bench-road", codecs::EncodeCodec::h264, 8, ProgrammeTransfer::sdr, kFrames);
  const auto reference =
      programmeOptions(port, "bench-reference", codecs::EncodeCodec::h264, 8, ProgrammeTransfer::sdr, kFrames);
  const auto config = h264.encoderConfig();

  std::optional<Throughput> fileRun;
  if (file) {
    const auto fileOptions =
        programmeOptions(port, "bench-file", codecs::EncodeCodec::h264, 8, ProgrammeTransfer::sdr, kFileFrames);
    fileRun = fileRoadThroughput(fileOptions, *file, kFileFrames);
    if (fileRun) printRoadRun("file road h264", *fileRun);
  }

  // The road's encoder settings, from one picture of the programme.
  std::optional<LibrarySettings> settings;
  {
    publish::ProgrammeVideoSource source(h264.rate, *config, publish::ProgrammePacing::fast);
    if (source.start()) {
      if (const auto picture = source.captureFrame()) settings = roadEncoderSettings(*config, picture->pixelBuffer);
    }
  }
  if (settings) {
    const auto& e = settings->effective;
    std::printf(
        "the road's encoder: libx264 %s, tune %s, profile %s, %d threads, %lld b/s (VBV %lld b/s, %lld b), "
        "keyframe every %d, lookahead %d (its own choice: --threads %d reaches only the codec layer's encoder)\n",
        e.preset.c_str(), e.tune.c_str(), e.profile.c_str(), settings->threads, static_cast<long long>(e.bitRate),
        static_cast<long long>(e.maxRate), static_cast<long long>(e.bufferSize), e.gopSize, e.lookahead, h264.threads);
  } else {
    std::fprintf(stderr, "the road's encoder settings could not be read back\n");
  }

  std::optional<double> road;
  std::optional<double> bare;
  std::map<std::string, std::string, std::less<>> recorded;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const auto roadRun = roadThroughput(h264, kFrames);
    if (roadRun) printRoadRun("programme road h264 (reference)", *roadRun);
    road = best(road, roadRun);
    if (!settings) continue;
    const auto bareRun = referenceThroughput(reference, *config, *settings, kFrames, recorded);
    if (bareRun)
      std::printf("reference: %llu frames encoded and sent in %.2f s (%.1f frames/s)\n",
                  static_cast<unsigned long long>(bareRun->frames), bareRun->seconds, bareRun->framesPerSecond());
    bare = best(bare, bareRun);
  }
  if (settings) printSettingDifferences(*settings, recorded);
  if (road)
    std::printf("programme road h264: %.2f × real time (best of %d; for reference, no goal)\n", *road / 60.0,
                kAttempts);

  const auto hevcOptions =
      programmeOptions(port, "bench-road-hevc", codecs::EncodeCodec::hevc, 10, ProgrammeTransfer::pq, kHevcFrames);
  const auto hevcRun = roadThroughput(hevcOptions, kHevcFrames);
  if (hevcRun) printRoadRun("programme road hevc 10-bit pq", *hevcRun);
  relay->reset();

  const auto perRealTime = [](std::optional<double> rate) -> std::optional<double> {
    if (!rate) return std::nullopt;
    return *rate / 60.0;
  };
  bench::printRatio("publish-realtime-1080p60",
                    perRealTime(fileRun ? std::optional(fileRun->framesPerSecond()) : std::nullopt), 2, ">= 1",
                    file ? "the road did not send the file" : "the ffmpeg program did not make the file");
  if (hevcRun)
    std::printf("ratio publish-realtime-1080p60-hevc10: %.2f (no goal)\n", hevcRun->framesPerSecond() / 60.0);
  else
    std::printf(
        "ratio publish-realtime-1080p60-hevc10: not measured (the road did not send its programme) "
        "(no goal)\n");
  std::optional<double> overhead;
  if (road && bare && *bare > 0) overhead = *road / *bare;
  bench::printRatio("publish-sender-overhead", overhead, 2, ">= 0.9",
                    !settings ? "the road's encoder settings could not be read back"
                              : "the road or the reference did not send its programme");
  return fileRun && road && bare && hevcRun ? 0 : 1;
}
