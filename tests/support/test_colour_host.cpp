/*
 * Runs a complete streaming host inside a test: it joins a loopback room, builds a hybrid
 * transport with real direct and relay children, and sends it a synthetic programme. start() must
 * come first; viewers then pass through the delivery policy, whose decisions switch the relay
 * fan-out and start direct connections. The programme thread makes each frame's records, lists
 * them as sent, hands them to the transport and stores the results. Room, transport and policy are
 * changed on main_, while the lists tests read are guarded by mutex_. The programme thread uses
 * the transport directly, so it has to end before the transport is dropped.
 */
#include "test_colour_host.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <set>
#include <utility>

#include "platform/http/http_transport.hpp"

#include "color/color_metadata_message.hpp"
#include "color/timecode_message.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/wire/opus_extension_buffer.hpp"
#include "transport/wire/video_fec_parity_builder.hpp"
#include "transport/wire/video_packetizer.hpp"

namespace qel::testing {

namespace {

using transport::HybridDirectLeg;
using transport::QUICDirectEndpoint;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStreamDescription = 1;
constexpr std::uint8_t kColourMetadata = 2;
constexpr std::uint8_t kTimecode = 3;

// 32-bit FNV-1a: each byte is XORed in, then the hash is multiplied, wrapping modulo 2^32. Empty
// input gives the start value 2166136261.
std::uint32_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t hash = 2166136261u;
  for (const auto byte : bytes) hash = (hash ^ byte) * 16777619u;
  return hash;
}

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04. The caller provides room
// for four bytes.
void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t readU32(const std::uint8_t* at) {
  // The bytes are widened to 32 unsigned bits before the shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit.
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

platform::InterfaceAddress interfaceFor(const std::string& address) {
  // A colon occurs in IPv6 literals and not in IPv4 ones, so it settles the family and with it the
  // prefix length, 64 or 24.
  const bool v6 = address.find(':') != std::string::npos;
  return {.name = "test0",
          .up = true,
          .running = true,
          .loopback = false,
          .family = v6 ? AF_INET6 : AF_INET,
          .address = address,
          .zone = {},
          .prefixLength = v6 ? 64 : 24};
}

// A direct leg whose server is advertised at another address: the endpoint
// it reports names the chosen address instead of the listener's own.
class RedirectedDirectLeg final : public HybridDirectLeg {
 public:
  using Rewrite = std::function<QUICDirectEndpoint(QUICDirectEndpoint)>;
  // Wraps a leg and forwards to it. The rewrite is applied on the four ways an endpoint leaves:
  // endpoint(), startServer(), rotateClientAuthCredential() and the rotation handler. A new way
  // out would need it too, or peers would learn the listener's own address.
  RedirectedDirectLeg(std::shared_ptr<HybridDirectLeg> inner, Rewrite rewrite)
      : inner_(std::move(inner)), rewrite_(std::move(rewrite)) {}

  transport::QUICDirectRole role() const override { return inner_->role(); }
  transport::QUICDirectState state() const override { return inner_->state(); }
  std::uint32_t lifecycleGeneration() const override { return inner_->lifecycleGeneration(); }
  int pendingSends() const override { return inner_->pendingSends(); }
  int maxPendingSends() const override { return inner_->maxPendingSends(); }
  std::uint64_t backpressureDrops() const override { return inner_->backpressureDrops(); }
  transport::QUICDirectMediaCarrier mediaCarrier() const override { return inner_->mediaCarrier(); }
  std::shared_ptr<transport::QUICPathTiming> connectedPathTiming() const override {
    return inner_->connectedPathTiming();
  }
  void stop() override { inner_->stop(); }
  void setOnStateChange(std::function<void(transport::QUICDirectState)> handler) override {
    inner_->setOnStateChange(std::move(handler));
  }
  void setOnFailure(std::function<void(const transport::QELTransportFailure&)> handler) override {
    inner_->setOnFailure(std::move(handler));
  }
  void setOnFrameReceived(std::function<void(const transport::QUICReceivedFrame&)> handler) override {
    inner_->setOnFrameReceived(std::move(handler));
  }
  void setOnVideoSendFailed(VideoSendFailedHandler handler) override {
    inner_->setOnVideoSendFailed(std::move(handler));
  }
  asio::awaitable<std::expected<void, transport::QUICDirectError>> connectToServer(
      std::string host, std::uint16_t port, std::string expectedFingerprint, std::set<std::string> peerCapabilities,
      std::optional<transport::QUICDirectClientAuth> clientAuth, double timeoutSeconds) override {
    return inner_->connectToServer(std::move(host), port, std::move(expectedFingerprint), std::move(peerCapabilities),
                                   std::move(clientAuth), timeoutSeconds);
  }
  std::optional<QUICDirectEndpoint> endpoint() const override {
    auto endpoint = inner_->endpoint();
    if (endpoint) endpoint = rewrite_(std::move(*endpoint));
    return endpoint;
  }
  asio::awaitable<std::expected<QUICDirectEndpoint, transport::QUICDirectError>> startServer(
      std::string stunServer, std::uint16_t stunPort) override {
    auto starting = inner_->startServer(std::move(stunServer), stunPort);
    auto started = co_await std::move(starting);
    // An error passes through as it is; the rewrite sees successful endpoints alone.
    if (started) started = rewrite_(std::move(*started));
    co_return started;
  }
  std::expected<QUICDirectEndpoint, transport::QUICDirectError> rotateClientAuthCredential() override {
    auto rotated = inner_->rotateClientAuthCredential();
    if (rotated) rotated = rewrite_(std::move(*rotated));
    return rotated;
  }
  void setOnConnectionReady(std::function<void()> handler) override {
    inner_->setOnConnectionReady(std::move(handler));
  }
  void setOnEndpointRotated(std::function<void(const QUICDirectEndpoint&)> handler) override {
    // The lambda holds its own copy of the rewrite instead of this wrapper, so the inner leg may
    // call it after the wrapper is gone. Whatever the rewrite itself refers to must still be
    // alive.
    inner_->setOnEndpointRotated(
        [handler = std::move(handler), rewrite = rewrite_](const QUICDirectEndpoint& endpoint) {
          if (handler) handler(rewrite(endpoint));
        });
  }
  bool sendRawVideoPacket(std::span<const std::uint8_t> packet,
                          const transport::QUICDirectVideoPacketSummary& info) override {
    return inner_->sendRawVideoPacket(packet, info);
  }
  bool sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure) override {
    return inner_->sendRawPersistent(packet, enforceDroppableBackpressure);
  }
  bool sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag, const std::string& label,
                         bool coalescible, transport::QUICDirectReverseCompletion completion) override {
    return inner_->sendReverseStream(message, channelTag, label, coalescible, std::move(completion));
  }
  // Hands out the wrapped transport itself, so an endpoint asked of it directly is not rewritten.
  std::shared_ptr<transport::QUICDirectTransport> transport() const override { return inner_->transport(); }

 private:
  const std::shared_ptr<HybridDirectLeg> inner_;
  const Rewrite rewrite_;
};

}  // namespace

// The host's own interfaces: the listed ones, or the chosen address alone
// once the direct server is advertised there.
class TestColourHost::Interfaces final : public platform::InterfaceAddressSource {
 public:
  explicit Interfaces(std::vector<platform::InterfaceAddress> listed) : addresses_(std::move(listed)) {}
  std::vector<platform::InterfaceAddress> interfaceAddresses() const override {
    const std::lock_guard lock(mutex_);
    // The copy is made while the lock is held, so a caller gets the list from before or after a
    // replace(), not a mixture.
    return addresses_;
  }
  void replace(std::vector<platform::InterfaceAddress> addresses) {
    const std::lock_guard lock(mutex_);
    addresses_ = std::move(addresses);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::InterfaceAddress> addresses_;
};

// Real children: direct transports on one network queue, relay publishers
// without a path monitor; both kept so that stop() can wait for them.
class TestColourHost::Factory final : public transport::HybridTransportFactory {
 public:
  explicit Factory(std::shared_ptr<Interfaces> interfaces) : interfaces_(std::move(interfaces)) {}

  std::shared_ptr<HybridDirectLeg> makeDirectTransport(transport::QUICDirectRole role,
                                                       bool remoteDesktopMode) override {
    transport::QUICDirectTransport::Options options;
    // Sharing one queue among the direct transports lets stopAll() wait for all of them with a
    // single sync.
    options.networkQueue = queue;
    options.environment = transport::Environment{};
    options.interfaces = interfaces_;
    auto made = transport::QUICDirectTransport::make(role, remoteDesktopMode, std::move(options));
    {
      const std::lock_guard lock(mutex_);
      directs_.push_back(made);
    }
    // The lambda keeps a plain pointer to this factory, so the factory must outlive each leg it
    // makes.
    return std::make_shared<RedirectedDirectLeg>(transport::makeHybridDirectLeg(std::move(made)),
                                                 [this](QUICDirectEndpoint endpoint) { return redirect(endpoint); });
  }

  std::shared_ptr<transport::HybridRelayLeg> makeRelayPublisher() override {
    transport::QUICRelayTransportOptions options;
    options.pathSources = [] { return std::unique_ptr<platform::NetworkPathSource>(); };
    auto made = transport::QUICRelayTransport::create(std::move(options));
    {
      const std::lock_guard lock(mutex_);
      relays_.push_back(made);
    }
    return transport::makeHybridRelayLeg(std::move(made));
  }

  void setChooser(std::function<std::optional<Address>(const Address&)> choose) {
    const std::lock_guard lock(mutex_);
    choose_ = std::move(choose);
    // Forgetting earlier answers makes the new chooser get asked again for ports already seen. An
    // interface list replaced by an earlier answer stays as it is.
    chosen_.clear();
  }

  // Every child stops; the direct transports' queue has run their stops.
  void stopAll() {
    std::vector<std::shared_ptr<transport::QUICDirectTransport>> directs;
    std::vector<std::shared_ptr<transport::QUICRelayTransport>> relays;
    {
      const std::lock_guard lock(mutex_);
      // The lists are emptied under the lock but the children stop outside it: redirect() takes
      // the same lock, so a child that reported its endpoint while stopping would otherwise
      // deadlock. A second call finds nothing left to stop.
      directs.swap(directs_);
      relays.swap(relays_);
    }
    for (const auto& direct : directs) direct->stop();
    // The queue is serial, so this empty task runs after the work queued before it, and sync
    // returns once it has run.
    queue->sync([] {});
    for (const auto& relay : relays) relay->disconnect();
  }

  const std::shared_ptr<platform::SerialQueue> queue =
      std::make_shared<platform::SerialQueue>("qel.test.colour-host-direct");

 private:
  // The chooser is asked once per listening port.
  QUICDirectEndpoint redirect(QUICDirectEndpoint endpoint) {
    std::optional<Address> to;
    {
      const std::lock_guard lock(mutex_);
      // Without a chooser the endpoint and the interface list stay untouched.
      if (!choose_) return endpoint;
      // The lookup goes by the listener's own port, so the endpoint passed in must come straight
      // from the inner leg; one already rewritten carries the chosen port and would count as a new
      // listener.
      const auto known =
          std::ranges::find_if(chosen_, [&](const auto& entry) { return entry.first == endpoint.localPort; });
      if (known != chosen_.end()) {
        to = known->second;
      } else {
        const auto listed = interfaces_->interfaceAddresses();
        // The chooser is shown the first listed interface's address with the listening port. With
        // no interface listed, the host named in the endpoint stands in.
        const Address server{listed.empty() ? endpoint.host : listed.front().address, endpoint.localPort};
        // Runs with the lock held, so the chooser must not call setDirectAddress(), which takes
        // the same non-recursive mutex.
        to = choose_(server);
        // A refusal is stored as well, so a port the chooser declined is not offered again.
        chosen_.emplace_back(endpoint.localPort, to);
      }
    }
    if (!to) return endpoint;
    // The host's interfaces shrink to the chosen address, so path discovery, which reads the same
    // list, agrees with the rewritten endpoint.
    interfaces_->replace({interfaceFor(to->host)});
    endpoint.host = to->host;
    endpoint.port = to->port;
    // Both ports are replaced, so nothing in the result still names the real listening port.
    endpoint.localPort = to->port;
    return endpoint;
  }

  const std::shared_ptr<Interfaces> interfaces_;
  std::mutex mutex_;
  std::function<std::optional<Address>(const Address&)> choose_;          // mutex_
  std::vector<std::pair<std::uint16_t, std::optional<Address>>> chosen_;  // mutex_
  std::vector<std::shared_ptr<transport::QUICDirectTransport>> directs_;  // mutex_
  std::vector<std::shared_ptr<transport::QUICRelayTransport>> relays_;    // mutex_
};

// A gateway that never answers: the host's UPnP stays off.
namespace {
class NoGateway final : public platform::HttpTransport {
 public:
  asio::awaitable<platform::HttpOutcome> send(platform::HttpRequest) override {
    // Completes with an error and touches no network.
    co_return std::unexpected(platform::HttpTransportError{.reason = "no gateway for the test host"});
  }
};
NoGateway& noGateway() {
  // The transport options hold a plain pointer to this object; as a function static it outlives
  // any host that ends before the program does.
  static NoGateway gateway;
  return gateway;
}

// A network path that never changes.
class SteadyPath final : public platform::NetworkPathSource {
 public:
  // The handler is dropped, so no path update can come from here.
  void start(platform::RunLoop&, UpdateHandler) override {}
  void cancel() override {}
};
}  // namespace

// Makes the parts without connecting anything. The factory receives the interface list, so
// interfaces_ has to be declared before factory_: members are initialised in the order of their
// declaration.
TestColourHost::TestColourHost(TestColourHostOptions options)
    : options_(std::move(options)),
      link_(options_.service),
      interfaces_(std::make_shared<Interfaces>(options_.interfaces)),
      factory_(std::make_shared<Factory>(interfaces_)) {
  audioHistory_.setFecEnabled(true);
}

// Also runs after an explicit stop(), which is why stop() has to bear a second call.
TestColourHost::~TestColourHost() { stop(); }

void TestColourHost::start() {
  // The grant has to exist before connect() presents the same token below; identity "host" uses
  // "token-host".
  options_.service->registerGrant(
      "token-" + options_.identity,
      {.room = options_.room, .identity = options_.identity, .name = {}, .attributes = {{"qel.role", "streamer"}}});
  // The callback refers to this local promise, so start() must not return before it has been
  // called. It ignores its result: the wait ends when connect() has answered, whatever the answer.
  std::promise<void> joined;
  main_.sync([&] {
    room_ = platform::room::Room::create(link_, &main_);
    room_->connect(platform::room::LoopbackRoom::kUrl, "token-" + options_.identity, {},
                   [&joined](platform::room::RoomResult<void>) { joined.set_value(); });
  });
  // Waits outside the sync block, which leaves main_ free to run the work that completes the
  // connection.
  joined.get_future().wait();

  main_.sync([&] {
    transport::HybridTransportConfig config;
    config.relayURL = options_.relayURL;
    config.relayPublisherToken = options_.relayToken;
    transport::HybridP2PTransportOptions made{
        .mainLoop = &main_,
        .factory = factory_,
        .pathMonitorQueue = &main_,
        .pathSources = [] { return std::make_unique<SteadyPath>(); },
        .discovery = transport::HybridPathDiscovery{.interfaces = interfaces_,
                                                    .iceQueue = &main_,
                                                    .io = factory_->queue.get(),
                                                    .http = options_.gateway ? options_.gateway : &noGateway(),
                                                    .settings = options_.network,
                                                    .queryReflexiveAddress = {}}};
    transport_ = transport::HybridP2PTransport::make(room_, config, std::move(made));
    transport_->onRelayFanoutDegraded = [this](const transport::ColourRelayFanoutMetrics& metrics) {
      // mutex_ is taken here, so the transport must not be called with it held wherever the call
      // could raise this report.
      const std::lock_guard lock(mutex_);
      degradedReports_.push_back({metrics, std::chrono::steady_clock::now()});
    };
  });
}

// The order matters. The programme ends first, because its thread uses transport_ without a null
// check. The transport goes next, then its children, and the room it was built on goes last. The
// null checks make a second call harmless.
void TestColourHost::stop() {
  stopProgramme();
  main_.sync([&] {
    // A connection attempt still under way is cancelled before the transport it works on shuts
    // down.
    if (connecting_) connecting_->cancel();
    connecting_.reset();
    if (transport_) transport_->shutdown();
    transport_.reset();
  });
  // Called outside main_, which so stays free while this waits for the direct queue.
  factory_->stopAll();
  main_.sync([&] {
    if (room_) room_->disconnect([](platform::room::RoomResult<void>) {});
    room_.reset();
  });
}

void TestColourHost::viewerJoined(const std::string& identity) {
  main_.sync([&] { applyDecision(policy_.registerViewer(identity)); });
}

void TestColourHost::viewerLeft(const std::string& identity) {
  main_.sync([&] {
    // Read before removeViewer(), which may already put another viewer in the primary place.
    const bool wasPrimary = policy_.primaryViewerIdentity == identity;
    const auto decision = policy_.removeViewer(identity);
    // The departure is reported before the decision is applied; the other way round, it would
    // reach the transport after the connection to the next primary viewer had been started.
    if (wasPrimary && transport_) transport_->handleColourPrimaryViewerLeft();
    applyDecision(decision);
  });
}

// Expects to run on main_, as both callers arrange. The fan-out setting is applied even when no
// direct attempt follows.
void TestColourHost::applyDecision(const transport::ColourViewerDeliveryPolicy::Decision& decision) {
  if (!transport_) return;
  transport_->setRelayFanoutRequired(decision.relayFanoutRequired);
  if (!decision.shouldAttemptP2P || !decision.primaryViewerIdentity) return;
  // The task owns copies of the transport pointer and the peer's identity: the decision is gone
  // when the coroutine resumes, and stop() may have reset transport_ by then.
  connecting_ = platform::spawn(
      main_, [transport = transport_, peer = *decision.primaryViewerIdentity]() -> asio::awaitable<void> {
        try {
          auto connecting = transport->connect(peer);
          co_await std::move(connecting);
        } catch (...) {
          // The tiers were exhausted; the transport has said so through its mode.
        }
      });
}

void TestColourHost::setDirectAddress(std::function<std::optional<Address>(const Address& server)> choose) {
  // Affects endpoints reported from now on, so set it before the viewer joins whose direct path
  // should use the address.
  factory_->setChooser(std::move(choose));
}

void TestColourHost::setWithheld(std::function<bool(Kind kind, std::uint32_t frame, std::size_t index)> withhold) {
  // Read by the programme thread without a lock, so set it while no programme is running.
  withhold_ = std::move(withhold);
}

void TestColourHost::startProgramme() {
  // The exchange lets one caller through. A second start while playing would assign to a running
  // std::thread, which ends the program.
  if (playing_.exchange(true)) return;
  programme_ = std::thread([this] { runProgramme(); });
}

void TestColourHost::stopProgramme() {
  // The flag has to fall before the join, or the loop would not end. It is looked at once per
  // frame, so the join can take about one frame interval.
  playing_ = false;
  if (programme_.joinable()) programme_.join();
}

void TestColourHost::runProgramme() {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / options_.framesPerSecond));
  const auto begun = std::chrono::steady_clock::now();
  // Numbering goes on where an earlier programme stopped, so frame numbers do not repeat after a
  // restart; the schedule itself counts from the first frame of this run.
  std::uint32_t number = framesSent_.load();
  const std::uint32_t first = number;
  while (playing_) {
    sendFrame(number++);
    framesSent_ = number;
    // Each deadline is counted from the beginning, so small delays do not add up: at 25 frames/s
    // they lie 40, 80 and 120 ms after it. After a stall, overdue frames follow without a pause
    // until the schedule is met again.
    std::this_thread::sleep_until(begun + interval * (number - first));
  }
}

std::vector<std::uint8_t> TestColourHost::frameBytes(std::uint32_t number) const {
  // The first 8 bytes hold the frame number and the checksum, so a smaller configured size is
  // raised to 8.
  Bytes frame(std::max<std::size_t>(options_.frameBytes, 8));
  // The pattern depends on frame and position, so mixed-up chunks change the checksum: in frame 2,
  // byte 200 is 2 * 31 + 200 / 97 = 64.
  for (std::size_t i = 8; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(number * 31 + i / 97);
  putU32(frame.data(), number);
  // Covers the pattern from byte 8 on, not the frame number in front of it.
  putU32(frame.data() + 4, checksum(std::span(frame).subspan(8)));
  return frame;
}

bool TestColourHost::checkFrame(std::span<const std::uint8_t> frame) {
  // The size test comes first, as reading the checksum and cutting the subspan both need 8 bytes.
  return frame.size() >= 8 && readU32(frame.data() + 4) == checksum(frame.subspan(8));
}

void TestColourHost::sendFrame(std::uint32_t number) {
  // Taken in a statement of its own, so a regular key frame also uses up a waiting request.
  // Several requests before one frame lead to one key frame; a later one counts for the next
  // frame.
  const bool requested = keyFrameRequested_.exchange(false);
  // An interval of 30 gives key frames 0, 30, 60 and so on. An interval of 0 is raised to 1, which
  // avoids a modulo by zero and makes each frame a key frame.
  const bool key = number % std::max<std::uint32_t>(options_.keyFrameInterval, 1) == 0 || requested;
  // The product is computed in double, so it cannot wrap at 32 bits; frame 60 at 30 frames/s gets
  // 2,000,000.
  const auto timestampUs = static_cast<std::uint64_t>(number * 1e6 / options_.framesPerSecond);

  // The description and colour metadata go out ahead of the key frame's chunks, so a receiver that
  // begins there already has them.
  if (key) {
    transport::StreamMetadata description;
    description.streamId = "test-colour-host";
    description.name = "Test colour host";
    description.video.codec = transport::SMVideoCodec::h264;
    description.video.width = 1280;
    description.video.height = 720;
    description.video.frameRateNumerator = static_cast<std::int64_t>(options_.framesPerSecond);
    description.video.frameRate = options_.framesPerSecond;
    description.video.bitrate = 8'000'000;
    description.audio = transport::AudioConfig(transport::SMAudioCodec::opus, 48'000, 8, 16, std::nullopt, std::nullopt,
                                               "T3B1c0hlYWQ=", std::nullopt, "T3B1c0V4dA==");
    description.revision = ++metadataRevision_;
    deliverTyped(kStreamDescription, number, description.encodedPayload().value());
    deliverTyped(kColourMetadata, number, color::ColorMetadataMessage(color::ColorConfiguration{}).encoded().value());
  }
  // The fraction is cut off and the result divides below, so the configured rate must be at least
  // 1. At 30 frames/s, frame 111757 is second 3725 and frame 7 of it, which gives 01:02:05:07.
  const auto fps = static_cast<std::uint32_t>(options_.framesPerSecond);
  const color::TimecodeMessage timecode(
      static_cast<std::uint8_t>(number / fps / 3600 % 24), static_cast<std::uint8_t>(number / fps / 60 % 60),
      static_cast<std::uint8_t>(number / fps % 60), static_cast<std::uint8_t>(number % fps), false,
      static_cast<std::uint8_t>(fps), color::TimecodeSource::software);
  deliverTyped(kTimecode, number, timecode.encoded().value());

  const Bytes frame = frameBytes(number);
  const auto packets =
      transport::VideoPacketizer::packetize(frame, number, key, 0, timestampUs, options_.chunkPayloadBytes).value();
  std::vector<Bytes> chunks;
  // Gives each chunk storage of its own, which the spans below and the deliveries rely on.
  for (const auto packet : packets) chunks.emplace_back(packet.begin(), packet.end());
  std::vector<std::span<const std::uint8_t>> payloads;
  // These spans point into chunks, which must stay unchanged until the parity is built. The chunk
  // header is skipped, so the parity covers the payloads alone.
  for (const auto& chunk : chunks) payloads.push_back(std::span(chunk).subspan(transport::videoChunkHeaderSize));
  auto parity = transport::VideoFECParityBuilder::xorPackets(number, payloads, options_.parityGroupSize);
  // The index starts at 0 for the chunks and again for the parity packets, so a withholding rule
  // needs kind and index together to name one packet.
  for (std::size_t i = 0; i < chunks.size(); ++i) deliver(Kind::videoChunk, number, chunks[i], i);
  for (std::size_t i = 0; i < parity.size(); ++i) deliver(Kind::videoParity, number, parity[i], i);

  // Filled with the low byte of the frame number, so a receiver's audio can be matched to its
  // frame modulo 256: frame 300 gives 44. A size of 0 is raised to 1.
  Bytes audio(std::max<std::size_t>(options_.audioBytes, 1), static_cast<std::uint8_t>(number));
  if (auto packet = audioHistory_.nextPacket(audio, timestampUs)) {
    // The extension goes first: a receiver keeps it until the audio frame
    // with its number is handed on, and pairs nothing that comes after.
    Bytes extension(std::max<std::size_t>(options_.extensionBytes, 1), static_cast<std::uint8_t>(~number));
    // Carries the audio packet's sequence number, which ties the two together. Its fill is the
    // complement of the audio's, 211 for frame 300, so the two cannot be confused.
    if (auto timed = transport::OpusExtensionBuffer::makePacket(extension, packet->sequenceNumber, timestampUs)) {
      deliver(Kind::opusExtension, number, *timed);
    }
    deliver(Kind::audio, number, packet->bytes);
  }
}

// Listed before it is handed over, so that whatever a receiver has got is
// on the list already; the result follows.
std::size_t TestColourHost::list(Kind kind, std::uint32_t frame, std::vector<std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  sent_.push_back({kind, frame, std::move(bytes), {}});
  // The index stays right for settle() because entries are appended and not removed here.
  return sent_.size() - 1;
}

void TestColourHost::settle(std::size_t index, const transport::ColourMediaDeliveryResult& result) {
  const std::lock_guard lock(mutex_);
  sent_[index].result = result;
}

void TestColourHost::deliver(Kind kind, std::uint32_t frame, const std::vector<std::uint8_t>& bytes,
                             std::size_t index) {
  const auto listed = list(kind, frame, bytes);
  // A withheld packet stays on the list with its default result, as a loss the test can compare
  // with what arrived.
  if (withhold_ && withhold_(kind, frame, index)) return;
  // Delivery runs without mutex_ held, since a degraded report raised during it would lock the
  // same mutex.
  settle(listed, transport_->deliverColourVideoPacket(bytes));
}

void TestColourHost::deliverTyped(std::uint8_t subtype, std::uint32_t frame, const std::vector<std::uint8_t>& payload) {
  // The list keeps the record with its two leading bytes, 0x04 and the subtype, while the
  // transport is given subtype and payload apart. Typed records are not offered to withhold_.
  Bytes record{0x04, subtype};
  record.insert(record.end(), payload.begin(), payload.end());
  const auto index = list(Kind::typedRecord, frame, std::move(record));
  settle(index, transport_->deliverColourTypedPacket(subtype, payload));
}

std::vector<TestColourHost::Sent> TestColourHost::sent() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, so a test can walk it while the programme goes on adding entries.
  return sent_;
}

bool TestColourHost::isDirectPathUp() const {
  // The pointer is read on main_, where start() and stop() change it; without a transport the
  // answer is false.
  return main_.sync([&] { return transport_ && transport_->isDirectPathActive(); });
}

bool TestColourHost::isRelayUp() const {
  return main_.sync([&] {
    // No transport and no relay child both count as not up.
    const auto relay = transport_ ? transport_->currentRelayTransport() : nullptr;
    return relay && relay->state() == transport::QUICRelayState::connected;
  });
}

transport::ColourRelayFanoutMetrics TestColourHost::relayFanoutMetrics() const {
  return main_.sync(
      [&] { return transport_ ? transport_->relayFanoutMetrics() : transport::ColourRelayFanoutMetrics{}; });
}

std::vector<TestColourHost::DegradedReport> TestColourHost::degradedReports() const {
  const std::lock_guard lock(mutex_);
  return degradedReports_;
}

void TestColourHost::onMain(const std::function<void(transport::HybridP2PTransport&)>& work) {
  main_.sync([&] {
    // Without a transport the work is silently skipped, so a test that depends on it must check
    // that it ran.
    if (transport_) work(*transport_);
  });
}

bool TestColourHost::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition is tested before the time, so it is tried at least once even with a bound of 0.
  // A slow condition can make the wait outlast the bound.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qel::testing
