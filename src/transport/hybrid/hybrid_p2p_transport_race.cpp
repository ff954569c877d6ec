// The viewer's candidate race: every address of the host's advertisement is
// dialled at once and the first connection that authenticates is kept.
//
// Dialling is not wired in yet: a race makes no connection, so the viewer
// reports the direct path exhausted and stays on what it has.
#include <spdlog/spdlog.h>

#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

asio::awaitable<bool> HybridP2PTransport::raceQUICConnect(std::vector<QUICDirectDialCandidate> candidates,
                                                          std::string /*fingerprint*/,
                                                          std::vector<std::string> /*capabilities*/,
                                                          std::optional<QUICDirectClientAuth> /*clientAuth*/,
                                                          std::int64_t /*generation*/, std::string /*target*/) {
  logger_->debug("QUIC Direct race over {} candidate(s) not dialled: direct dialling is not available",
                 candidates.size());
  co_return false;
}

}  // namespace qel::transport
