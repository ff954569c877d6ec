// The development publisher's real-time margin: 1080p60 programmes drawn,
// encoded on two encoder threads and sent through the relay publisher
// transport to an in-process local relay, as fast as they go, against the
// 60 frames a second real time asks for.
//
// Prints:
//   ratio publish-realtime-1080p60: <frames sent per second ÷ 60> (goal >= 1)
//   ratio publish-realtime-1080p60-hevc10: <frames sent per second ÷ 60> (goal >= 1)
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "publish/local_publisher.hpp"
#include "relay/local_relay.hpp"

namespace {

using namespace qel;

constexpr const char* kToken = "bench-publisher";
constexpr double kSeconds = 5.0;  // of programme: 300 frames

// Frames sent per second, or nothing when the run failed.
std::optional<double> framesPerSecond(relay::LocalRelay& relay, codecs::EncodeCodec codec, int bitDepth,
                                      publish::ProgrammeTransfer transfer) {
  publish::PublishOptions options;
  options.relayUrl = relay::LocalRelay::receiverUrl(relay.port());
  options.room = "bench";
  options.token = kToken;
  options.codec = codec;
  options.bitDepth = bitDepth;
  options.transfer = transfer;
  options.width = 1920;
  options.height = 1080;
  options.rate = *publish::programmeRateNamed("60");
  options.threads = 2;
  options.durationSeconds = kSeconds;
  options.fast = true;
  options.quiet = true;
  auto publisher = publish::LocalPublisher::start(options);
  if (!publisher) {
    std::fprintf(stderr, "publisher: %s\n", publisher.error().message.c_str());
    return std::nullopt;
  }
  // From the first frame on: the connection's set-up is not the encoder's.
  while ((*publisher)->publisher().status().framesEncoded == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t first = (*publisher)->publisher().status().sent.videoFramesSent;
  if (auto done = (*publisher)->wait(); !done) {
    std::fprintf(stderr, "publisher: %s\n", done.error().message.c_str());
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto status = (*publisher)->publisher().status();
  std::printf("%s %d-bit: %llu frames sent in %.2f s, %llu dropped\n", std::string(codecs::encodeCodecName(codec)).c_str(),
              bitDepth, static_cast<unsigned long long>(status.sent.videoFramesSent - first), seconds,
              static_cast<unsigned long long>(status.sent.droppedFrames));
  return static_cast<double>(status.sent.videoFramesSent - first) / seconds;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  relay::RelayOptions options;
  options.port = 0;
  if (!options.tokens.add(relay::RelayRole::publisher, "*", kToken)) return 1;
  auto relay = relay::LocalRelay::start(std::move(options));
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().c_str());
    return 1;
  }
  const auto h264 = framesPerSecond(**relay, codecs::EncodeCodec::h264, 8, publish::ProgrammeTransfer::sdr);
  const auto hevc = framesPerSecond(**relay, codecs::EncodeCodec::hevc, 10, publish::ProgrammeTransfer::pq);
  if (h264) std::printf("ratio publish-realtime-1080p60: %.2f (goal >= 1)\n", *h264 / 60.0);
  if (hevc) std::printf("ratio publish-realtime-1080p60-hevc10: %.2f (goal >= 1)\n", *hevc / 60.0);
  return h264 && hevc ? 0 : 1;
}
