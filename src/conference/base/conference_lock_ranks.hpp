// The ranks of the conference module's locks (platform::OrderedMutex: a
// thread takes locks in strictly increasing rank). They sit below the call
// audio gate (780) and the room (800-920): no conference lock is held while
// the room is called, and the room's strand takes the admission lock from
// inside its delegate calls.
#pragma once

namespace qel::conference {

// The shared inbound admission: buckets and in-flight counts.
inline constexpr int kEditorialInboundAdmissionRank = 760;
// One admission lease; never held while the admission's lock is taken, so
// its rank only has to sit apart from it.
inline constexpr int kEditorialAdmissionLeaseRank = 770;

}  // namespace qel::conference
