/*
 * Decides which input records are written now and which wait, while the caller does the writing.
 * The caller writes what admit returns in order, reports the end of the write marked as motion to
 * motionCompleted, and writes any record that returns.
 */
#include "transport/receivers/relay/quic_relay_reverse_input_stream.hpp"

#include <utility>

namespace qel::transport {
namespace {

constexpr std::uint8_t kMotionInput = 0x05;
constexpr std::uint8_t kInput = 0x07;

}  // namespace

std::vector<QUICRelayReverseInputStream::Write> QUICRelayReverseInputStream::admit(std::vector<std::uint8_t> record,
                                                                                   std::int64_t generation,
                                                                                   std::uint64_t motionSequence,
                                                                                   bool isMotion) {
  if (this->generation != generation) {
    this->generation = generation;
    // The old generation's completion will be ignored, so a slot left taken would block motion for
    // good.
    motionInFlight = false;
    pendingMotion.reset();
  }
  // With 6 as the latest sequence, motion record 5 is dropped.
  if (isMotion && motionSequence != latestMotionSequence) return {};
  if (!record.empty() && record[0] == kMotionInput) record[0] = kInput;
  // Other input never waits for the slot, and takes pending motion ahead of it to keep the order.
  if (!isMotion) return flushPending(std::move(record));
  if (motionInFlight) {
    pendingMotion = std::move(record);
    return {};
  }
  motionInFlight = true;
  std::vector<Write> writes;
  writes.push_back({std::move(record), true});
  return writes;
}

std::vector<QUICRelayReverseInputStream::Write> QUICRelayReverseInputStream::flushPending(
    std::vector<std::uint8_t> record) {
  std::vector<Write> writes;
  // Marked false because the earlier motion write still holds the slot.
  if (pendingMotion) writes.push_back({*std::exchange(pendingMotion, std::nullopt), false});
  writes.push_back({std::move(record), false});
  return writes;
}

std::optional<std::vector<std::uint8_t>> QUICRelayReverseInputStream::motionCompleted(std::int64_t generation) {
  if (this->generation != generation) return std::nullopt;
  auto pending = std::exchange(pendingMotion, std::nullopt);
  motionInFlight = pending.has_value();
  return pending;
}

}  // namespace qel::transport
