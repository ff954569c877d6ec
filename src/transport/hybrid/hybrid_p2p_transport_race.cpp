// The viewer's candidate race: every address of the host's advertisement is
// dialled at once, in at most two rounds, and the first connection that
// authenticates is kept. All dials of a round run together, so an address
// that never answers costs nothing beyond its own 1.5 s limit.
#include <set>

#include <spdlog/spdlog.h>

#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

using namespace std::chrono_literals;

constexpr int kRaceRounds = 2;
constexpr auto kPauseBetweenRounds = 100ms;
constexpr double kDialTimeoutSeconds = 1.5;

}  // namespace

asio::awaitable<bool> HybridP2PTransport::raceQUICConnect(std::vector<QUICDirectDialCandidate> candidates,
                                                          std::string fingerprint,
                                                          std::vector<std::string> capabilities,
                                                          std::optional<QUICDirectClientAuth> clientAuth,
                                                          std::int64_t generation, std::string target) {
  const auto self = shared_from_this();
  const auto isCurrent = [&](bool cancelled) {
    return !cancelled && generation == directAttemptGeneration && targetIdentity == target;
  };
  if (!isCurrent(cancellationRequested(co_await asio::this_coro::cancellation_state))) co_return false;
  const std::set<std::string> peerCapabilities(capabilities.begin(), capabilities.end());

  int round = 1;
  logger_->info("Aggressively racing all {} QUIC P2P path(s) in parallel (round {}/{})", candidates.size(), round,
                kRaceRounds);
  auto winner = co_await raceQUICConnectRound(candidates, fingerprint, peerCapabilities, clientAuth);
  if (!winner && isCurrent(cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    try {
      co_await platform::sleepFor(mainLoop_, kPauseBetweenRounds);
    } catch (const std::system_error&) {
      // A cancelled pause still leads to the second round.
    }
    round = 2;
    logger_->info("Aggressively racing all {} QUIC P2P path(s) in parallel (round {}/{})", candidates.size(), round,
                  kRaceRounds);
    winner = co_await raceQUICConnectRound(candidates, fingerprint, peerCapabilities, clientAuth);
  }
  if (!winner) {
    logger_->warn("All {} QUIC P2P addresses failed after {} round(s)", candidates.size(), round);
    co_return false;
  }
  if (winner->transport->state() != QUICDirectState::connected) {
    winner->transport->stop();
    co_return false;
  }
  const auto now = mode();
  const bool wanted = now == HybridTransportMode::connecting || now == HybridTransportMode::quicRelay;
  if (!wanted || !isCurrent(cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    winner->transport->stop();
    co_return false;
  }

  // Adoption. The replaced transport is released, not stopped: its own
  // destructor stops it once the last reference goes.
  winner->transport->setOnVideoSendFailed(
      [weak = weak_from_this()](const VideoSendFailure& failure, const std::function<bool()>&) {
        const auto owner = weak.lock();
        if (owner && owner->onVideoSendFailed) owner->onVideoSendFailed(failure, ColourMediaDestinations::direct());
      });
  installDirectTransport(winner->transport);
  quicDirectLANCandidate = !isPublicProbeAddress(winner->candidate.host);
  logger_->info("QUIC P2P connected to {}:{} after racing {} path(s) in round {}", winner->candidate.host,
                winner->candidate.port, candidates.size(), round);
  switchToQUICP2P();
  co_return true;
}

asio::awaitable<std::optional<HybridP2PTransport::QUICDirectDialAttempt>> HybridP2PTransport::raceQUICConnectRound(
    const std::vector<QUICDirectDialCandidate>& candidates, const std::string& fingerprint,
    const std::set<std::string>& capabilities, const std::optional<QUICDirectClientAuth>& clientAuth) {
  const auto self = shared_from_this();
  // Shared with the dials: a cancelled race may end before they have.
  const auto attempts = std::make_shared<std::vector<QUICDirectDialAttempt>>();
  attempts->reserve(candidates.size());
  for (const auto& candidate : candidates) {
    auto transport = factory_->makeDirectTransport(QUICDirectRole::client, remoteDesktopMode);
    // Wired before it dials: a loser's failure and stop reach handlers that
    // ignore a transport that is not the current one.
    installDirectTransportHandlers(transport);
    attempts->push_back({candidate, std::move(transport)});
  }

  platform::TaskGroup<std::optional<std::size_t>> group(mainLoop_);
  for (std::size_t index = 0; index < attempts->size(); ++index) {
    group.spawn([logger = logger_, index, attempts, fingerprint, capabilities,
                 clientAuth]() -> asio::awaitable<std::optional<std::size_t>> {
      const auto& attempt = (*attempts)[index];
      const auto result = co_await attempt.transport->connectToServer(
          attempt.candidate.host, attempt.candidate.port, fingerprint, capabilities, clientAuth, kDialTimeoutSeconds);
      if (result) co_return index;
      logger->debug("QUIC P2P candidate failed {}:{}: {}", attempt.candidate.host, attempt.candidate.port,
                    result.error().description());
      attempt.transport->stop();
      co_return std::nullopt;
    });
  }
  std::optional<std::size_t> won;
  try {
    while (auto next = co_await group.next()) {
      if (won || !*next || !**next) continue;
      won = **next;
      group.cancelAll();
    }
  } catch (...) {
    // The race itself was cancelled: so are its dials, and nothing wins.
    if (!platform::isCancellation(std::current_exception())) throw;
    group.cancelAll();
    won.reset();
  }
  for (std::size_t index = 0; index < attempts->size(); ++index) {
    if (index != won) (*attempts)[index].transport->stop();
  }
  // The stopped losers are let go on a later turn of the loop: letting go of
  // a transport waits for its network queue to wind down, which the winner's
  // adoption need not wait for.
  mainLoop_.post([attempts] {});
  if (!won) co_return std::nullopt;
  co_return (*attempts)[*won];
}

}  // namespace qel::transport
