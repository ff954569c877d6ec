// Loss at the record level for the sender's relay path. On that path the
// relay leg and the receiver's stream are reliable QUIC: datagrams lost
// between them are sent again by QUIC itself, so a receiver is never short
// of a chunk. This step sits in front of the sender's relay leg instead and
// keeps whole media records (video chunks, audio packets) from ever leaving,
// so that what fills the hole is the stream's own recovery: a viewer's
// retransmission request answered from the sender's ring, or the copy of an
// audio frame that rides in the next packet.
//
// Which records are kept back is decided by a seeded hash of what the
// record is (its kind, frame id or sequence number, chunk index), never by
// when it passes, so a run withholds the same records whatever the machine
// load. Only the first copy of a record can be withheld: a retransmission
// of it always goes on.
//
//   auto step = std::make_shared<RecordWithholding>(WithholdingRates{.videoChunks = 0.05, .seed = 3});
//   auto factory = withholdingFactory(makeHybridTransportFactory(options), step);
//   ... make the hybrid transport with `factory`, stream ...
//   step->withheld();   // what never reached the relay the first time
//
// Threads: every member may be called from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "transport/hybrid/hybrid_transport_factory.hpp"

namespace qel::transport::sender_e2e {

// The share of each kind of record withheld, from 0 (none) to 1 (all).
struct WithholdingRates {
  double videoChunks = 0;
  double audioPackets = 0;
  std::uint64_t seed = 1;
};

class RecordWithholding {
 public:
  enum class Kind : std::uint8_t { videoChunk, audioPacket };

  // A video chunk is (frame id, chunk index); an audio packet is (its
  // primary frame's sequence number, 0).
  struct Record {
    Kind kind = Kind::videoChunk;
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    friend auto operator<=>(const Record&, const Record&) = default;
  };

  explicit RecordWithholding(WithholdingRates rates) : rates_(rates) {}

  // False when `record` is to be kept back. Records of other kinds, and
  // records too short to name themselves, always go on.
  bool admits(std::span<const std::uint8_t> record);

  // What was kept back, in the order it was.
  std::vector<Record> withheld() const;
  // Later copies of withheld records that went on: the retransmissions.
  std::size_t repairsPassed() const;

 private:
  bool drawn(const Record& record) const;

  const WithholdingRates rates_;
  mutable std::mutex mutex_;
  std::set<Record> seen_;          // mutex_
  std::set<Record> withheldSet_;   // mutex_
  std::vector<Record> withheld_;   // mutex_
  std::size_t repairsPassed_ = 0;  // mutex_
};

// `inner`'s legs, with every relay publisher's records passing `step` first.
std::shared_ptr<HybridTransportFactory> withholdingFactory(std::shared_ptr<HybridTransportFactory> inner,
                                                           std::shared_ptr<RecordWithholding> step);

}  // namespace qel::transport::sender_e2e
