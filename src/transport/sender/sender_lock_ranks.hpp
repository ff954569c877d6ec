// The ranks of the stream sender's locks (platform::OrderedMutex), beside
// transport_lock_ranks.hpp. A lock may only be taken while every lock held
// ranks lower, so a debug build aborts on a wrong order at once.
//
//   800-920  room (the sender never calls the room while it holds a lock of its own)
//   1400     send state                 kSendState
//   1500     reference recovery         lock_rank::kReferenceRecoveryLeaf
//   1600     hybrid transport leaves    lock_rank::kHybridTransportLeaf
//
// The send state is taken first and the recovery locks inside it (a reset
// or a lost reference recorded under the send state). The hybrid
// transport's fan-out lock is never taken with the send state held, but its
// leaves rank above so that the other order is the one that aborts. The
// sender publishes to the room only with no lock of its own held, so the
// send state ranks above the room's locks: a room callback that reaches
// the sender may hold one of them.
#pragma once

#include "transport/transport_lock_ranks.hpp"

namespace qel::transport::lock_rank {

inline constexpr int kSendState = 1400;
static_assert(kSendState < kReferenceRecoveryLeaf && kReferenceRecoveryLeaf < kHybridTransportLeaf);

}  // namespace qel::transport::lock_rank
