#include "services/streamer/streamer_sender_bridge.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/runtime/log.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/stream_description_conversion.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::services {
namespace {

using transport::HybridStreamSender;

using Published = std::function<void(const core::VideoEncoderConfig&)>;

// One publication on the sender's main loop: the description (on the
// stream's identity as the sender publishes it now), then the colour
// message, then `published` hears of it.
asio::awaitable<void> publish(std::weak_ptr<HybridStreamSender> weakSender, transport::StreamMetadata fallback,
                              transport::VideoConfig video, transport::AudioConfig audio,
                              std::optional<std::vector<std::uint8_t>> colour, std::shared_ptr<spdlog::logger> logger,
                              core::VideoEncoderConfig config, Published published) {
  const auto sender = weakSender.lock();
  if (!sender) co_return;
  transport::StreamMetadata description = std::move(fallback);
  {
    const std::lock_guard lock(sender->state().lock);
    if (sender->state().metadata) description = *sender->state().metadata;
  }
  description.video = std::move(video);
  description.audio = std::move(audio);
  try {
    auto send = sender->sendMetadata(std::move(description));
    co_await std::move(send);
  } catch (const std::exception& error) {
    logger->warn("Failed to publish the stream description: {}", error.what());
  }
  if (colour) {
    try {
      auto send = sender->sendColorMetadata(std::move(*colour));
      co_await std::move(send);
    } catch (const std::exception& error) {
      logger->warn("Failed to publish the colour metadata: {}", error.what());
    }
  }
  if (published) published(config);
}

}  // namespace

struct StreamerSenderBridge::Link {
  std::weak_ptr<SessionOrchestrator> session;
  std::weak_ptr<HybridStreamSender> sender;
  platform::RunLoop* senderLoop = nullptr;
  transport::StreamMetadata fallback;
  std::function<transport::AudioConfig()> audioDescription;
  Published published;
  std::shared_ptr<spdlog::logger> logger = platform::logger("qel.services.sender-bridge");

  std::mutex mutex;
  std::condition_variable idle;
  bool attached = true;                         // mutex
  std::vector<std::thread::id> forwarding;      // mutex: one entry per callback forwarding now
  std::optional<core::StreamMetadata> summary;  // mutex: reported, not yet published

  // Marks one callback as forwarding for as long as it lives; empty once
  // the bridge is detached.
  class Entry {
   public:
    explicit Entry(Link& link) : link_(link) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      const std::lock_guard lock(link_.mutex);
      const auto own = std::ranges::find(link_.forwarding, std::this_thread::get_id());
      if (own != link_.forwarding.end()) link_.forwarding.erase(own);
      link_.idle.notify_all();
    }

   private:
    Link& link_;
  };

  std::optional<Entry> enter() {
    const std::lock_guard lock(mutex);
    if (!attached) return std::nullopt;
    forwarding.push_back(std::this_thread::get_id());
    return std::optional<Entry>(std::in_place, *this);
  }

  // Waits for the callbacks forwarding on other threads; one forwarding on
  // this thread is the caller's own and cannot be waited for.
  void detach() {
    std::unique_lock lock(mutex);
    attached = false;
    idle.wait(lock, [this] {
      return std::ranges::all_of(forwarding, [](std::thread::id id) { return id == std::this_thread::get_id(); });
    });
  }

  void publishColour(const core::VideoEncoderConfig& config, const transport::ColorConfig& colour) {
    // The session reports a publication's summary just before its colour
    // block; without one (a caller reporting only colour) the
    // configuration's own summary stands in.
    std::optional<core::StreamMetadata> reported;
    {
      const std::lock_guard lock(mutex);
      reported = std::exchange(summary, std::nullopt);
    }
    const auto video = reported ? reported->video : core::StreamMetadata::VideoMetadata::fromEncoderConfig(config);
    auto wire = wireVideoConfig(video, colour);
    if (!wire) {
      logger->warn("Not publishing the stream description: {}", wire.error());
      return;
    }
    const auto running = session.lock();
    const auto generation = running ? running->runningGeneration() : std::nullopt;
    const auto audioPipeline = running ? running->audioPipeline() : nullptr;
    auto audio = audioDescription ? audioDescription()
                 : audioPipeline  ? audioPipeline->audioConfig()
                                  : transport::AudioConfig::none();
    // A session that stopped, before this publication or while its audio
    // block was read, has lost its pipeline (or stopped it): the block
    // would say the stream has no sound. A stopped session has nothing new
    // to describe.
    if (running && (generation ? running->runningGeneration() != generation : running->hasStopped())) {
      logger->info("Not publishing the stream description of a session that stopped meanwhile");
      return;
    }
    std::optional<std::vector<std::uint8_t>> message;
    if (auto encoded = colorMetadataMessage(colour).encoded()) {
      message = std::move(*encoded);
    } else {
      logger->warn("Not publishing the colour metadata: it cannot be encoded");
    }
    asio::co_spawn(
        senderLoop->executor(),
        publish(sender, fallback, std::move(*wire), std::move(audio), std::move(message), logger, config, published),
        asio::detached);
  }
};

StreamerSenderBridge::StreamerSenderBridge(const std::shared_ptr<SessionOrchestrator>& session,
                                           const std::shared_ptr<transport::HybridStreamSender>& sender,
                                           platform::RunLoop& senderLoop, transport::StreamMetadata fallback,
                                           std::function<transport::AudioConfig()> audioDescription,
                                           std::function<void(const core::VideoEncoderConfig&)> published)
    : link_(std::make_shared<Link>()) {
  link_->session = session;
  link_->sender = sender;
  link_->senderLoop = &senderLoop;
  link_->fallback = std::move(fallback);
  link_->audioDescription = std::move(audioDescription);
  link_->published = std::move(published);

  sender->onViewerCapabilities = [link = link_](const platform::Json& report) {
    const auto entry = link->enter();
    if (!entry) return;
    if (const auto running = link->session.lock()) running->handleViewerCapabilities(report);
  };
  sender->onCodecRequest = [link = link_](const std::string& codec, const std::string& chroma, int bitDepth,
                                          const std::string&) {
    const auto entry = link->enter();
    if (!entry) return;
    if (const auto running = link->session.lock()) running->handleViewerCodecRequest(codec, chroma, bitDepth);
  };

  // A viewer's reception feeds the session's adaptive bitrate, which does
  // nothing while it is off.
  sender->onQualityReport = [link = link_](double jitterMs, double throughputMbps, double lossPercent,
                                           int bufferLevel) {
    const auto entry = link->enter();
    if (!entry) return;
    if (const auto running = link->session.lock())
      running->ingestQualitySample(jitterMs, throughputMbps, lossPercent, bufferLevel);
  };

  auto callbacks = session->callbacks();
  callbacks.onMetadataChange = [link = link_](const core::StreamMetadata& summary) {
    const auto entry = link->enter();
    if (!entry) return;
    const std::lock_guard lock(link->mutex);
    link->summary = summary;
  };
  callbacks.onStreamMetadataChange = [link = link_](const core::VideoEncoderConfig& config,
                                                    const transport::ColorConfig& colour) {
    const auto entry = link->enter();
    if (!entry) return;
    link->publishColour(config, colour);
  };
  session->setCallbacks(std::move(callbacks));
}

StreamerSenderBridge::~StreamerSenderBridge() { link_->detach(); }

}  // namespace qel::services
