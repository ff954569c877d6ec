// Coalescing of motion input on relay v2: at most one motion record is in
// flight on the auth stream, and only the newest one waits behind it.
// Motion records (coalescible type 5) carry a sequence number taken when
// they were handed in, so a later hand-in makes an earlier queued one stale.
// Type 5 goes out relabelled 7 (the relay takes type 5 only on v1).
//
// Thread note: a plain value; the receiver keeps it under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qel::transport {

struct QUICRelayReverseInputStream {
  struct Write {
    std::vector<std::uint8_t> record;
    bool motionInFlight = false;  // this write is the motion record that holds the slot
  };

  std::optional<std::int64_t> generation;
  std::uint64_t latestMotionSequence = 0;  // never reset
  bool motionInFlight = false;
  std::optional<std::vector<std::uint8_t>> pendingMotion;

  // What to write now, in order, for a record handed in.
  std::vector<Write> admit(std::vector<std::uint8_t> record, std::int64_t generation, std::uint64_t motionSequence,
                           bool isMotion);
  // The pending motion record (if any) followed by `record`.
  std::vector<Write> flushPending(std::vector<std::uint8_t> record);
  // The motion write in flight completed (or failed): the pending one, if
  // any, becomes the one in flight.
  std::optional<std::vector<std::uint8_t>> motionCompleted(std::int64_t generation);
};

}  // namespace qel::transport
