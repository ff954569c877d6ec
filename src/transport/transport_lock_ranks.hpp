// The ranks of the transport's own locks (platform::OrderedMutex), in the
// program-wide table beside app/base/app_lock_ranks.hpp.
//
//   1500  stream sender: reference recovery's chain and fan-out locks
//   1520  colour stream receiver: relay metadata (held around the gate's)
//   1530  colour stream receiver: routing gate (a leaf)
//   1600  hybrid transport: statistics, video back-pressure and fan-out locks
//
// Transport locks rank above every view-model and media lock: the view model
// and the media roads may hold theirs when they call into a transport (a
// statistics read, a send). The hybrid transport's three locks share one rank
// on purpose: they are leaves, so taking one while another is held is a
// fault, and a debug build aborts on it at once. A child transport's own lock
// is a plain mutex taken only after they are released.
#pragma once

namespace qel::transport::lock_rank {

// The two locks of reference recovery are leaves of one rank too: they are
// never held together, and the per-leg walks take the chains' lock once per
// leg.
inline constexpr int kReferenceRecoveryLeaf = 1500;
inline constexpr int kColourRelayMetadata = 1520;
inline constexpr int kColourRoutingGate = 1530;
inline constexpr int kHybridTransportLeaf = 1600;

}  // namespace qel::transport::lock_rank
