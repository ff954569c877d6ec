// The editorial wire's costs on a receiver, both from one run:
//   - admission (admit and release) of a 200-byte chat packet against the
//     decoding of the same packet: admission is there to decide before any
//     JSON is parsed, so it must cost a fraction of a parse;
//   - reading a chat message of 15360 bytes against a bare parse of the same
//     bytes: the rules around the parse (trimming, counting, normalising)
//     must not cost much beyond it.
//
// Ends with:
//   ratio editorial-admission: <admit+release ns ÷ decode ns> (goal <= 0.2)
//   ratio chat-decode: <chat read ns ÷ bare parse ns> (goal <= 1.3)
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_wire_messages.hpp"

namespace {

using namespace qel::conference;

constexpr std::int64_t kNow = 1'700'000'000'000;

// A chat packet as the chat service writes it, padded to exactly `bytes`
// bytes: its text grows up to the 4000 UTF-16 units a message may hold (in
// three-byte characters once it is long), the sender's name takes the rest.
std::vector<std::uint8_t> chatPacket(std::size_t bytes) {
  nlohmann::json object{{"version", 1},
                        {"type", "chat"},
                        {"id", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
                        {"senderIdentity", "editor-1"},
                        {"sender", "Editor"},
                        {"content", ""},
                        {"timestamp", kNow},
                        {"timecode", "01:02:03:04"}};
  const auto base = object.dump().size();
  std::string content;
  if (bytes - base <= 4000) {
    content.assign(bytes - base, 'w');
  } else {
    for (int index = 0; index < 4000; ++index) content += "\u6F22";  // 漢
  }
  object["content"] = content;
  const auto filled = object.dump().size();
  if (filled < bytes) object["sender"] = "Editor" + std::string(bytes - filled, 'e');
  const auto text = object.dump();
  if (text.size() != bytes) std::abort();
  return {text.begin(), text.end()};
}

const std::vector<std::uint8_t>& smallPacket() {
  static const auto packet = chatPacket(200);
  return packet;
}

const std::vector<std::uint8_t>& largePacket() {
  static const auto packet = chatPacket(kEditorialMaximumPacketBytes);
  return packet;
}

const std::optional<AuthenticatedEditorialParticipant>& sender() {
  static const auto participant = AuthenticatedEditorialParticipant::make("editor-1", "Editor", {});
  return participant;
}

void BM_AdmitAndRelease(benchmark::State& state) {
  EditorialInboundAdmission::Configuration unlimited;
  unlimited.globalBurst = unlimited.globalRefillPerSecond = 1e12;
  unlimited.participantTopicBurst = unlimited.participantTopicRefillPerSecond = 1e12;
  const auto admission = EditorialInboundAdmission::create(unlimited);
  const auto bytes = static_cast<std::int64_t>(smallPacket().size());
  double now = 1000.0;
  for (auto _ : state) {
    auto lease = admission->admit(bytes, "editor-1", "editorial/chat", now);
    benchmark::DoNotOptimize(lease);
    if (lease) lease->release();
    now += 1e-6;
  }
}
BENCHMARK(BM_AdmitAndRelease)->UseRealTime();

void BM_DecodeSmall(benchmark::State& state) {
  for (auto _ : state) {
    auto object = decodeEditorialJSONObject(smallPacket());
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_DecodeSmall)->UseRealTime();

void BM_ChatReadLarge(benchmark::State& state) {
  for (auto _ : state) {
    auto message = EditorialChatWireMessage::read(largePacket(), sender(), kNow);
    if (!message) state.SkipWithError("the packet did not read");
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ChatReadLarge)->UseRealTime();

// The packet reader alone, for telling the parse from the message's rules.
void BM_DecodeLarge(benchmark::State& state) {
  for (auto _ : state) {
    auto object = decodeEditorialJSONObject(largePacket());
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_DecodeLarge)->UseRealTime();

void BM_BareParseLarge(benchmark::State& state) {
  const auto& packet = largePacket();
  for (auto _ : state) {
    auto object = nlohmann::json::parse(packet.begin(), packet.end(), nullptr, false);
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_BareParseLarge)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qel::bench::runBenchmarks(argc, argv, [](const qel::bench::RecordingReporter& reporter) {
    const auto admit = reporter.seconds("BM_AdmitAndRelease");
    const auto decode = reporter.seconds("BM_DecodeSmall");
    const auto read = reporter.seconds("BM_ChatReadLarge");
    const auto parse = reporter.seconds("BM_BareParseLarge");
    qel::bench::printRatio("editorial-admission", admit && decode ? std::optional(*admit / *decode) : std::nullopt, 3,
                           "<= 0.2");
    qel::bench::printRatio("chat-decode", read && parse ? std::optional(*read / *parse) : std::nullopt, 2, "<= 1.3");
  });
}
