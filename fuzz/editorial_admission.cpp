// The inbound admission driven by a run of operations on a clock the input
// moves. Records are
//   u8 op, u16 length, `length` bytes
// where op % 4 picks: admit (body[0] picks the topic, body[1] the byte count
// in 64-byte steps, the rest is the identity), release the lease at
// body[0], drop the lease at body[0] unreleased (its destructor ends it),
// or move the clock (body[0] in 10 ms steps, backwards when op bit 2 is
// set). Leases are also released twice at random.
//
// Promises checked after every call: the in-flight count is never negative
// and at most 32 overall and 4 per key, at most 512 buckets are kept, and
// once every lease has ended nothing is in flight.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conference/editorial/editorial_inbound_admission.hpp"
#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"

using namespace qel;
using namespace qel::conference;

namespace {

constexpr std::string_view kTopics[] = {"editorial/chat", "editorial/drawing", "editorial/reaction",
                                        "editorial/control", "editorial/typing", "editorial/guest-name"};

struct Held {
  EditorialAdmissionLease lease;
  std::string identity;
  std::string_view topic;
};

}  // namespace

QEL_FUZZ_TARGET(editorial_admission, data, size) {
  auto admission = EditorialInboundAdmission::create();
  std::vector<Held> held;
  double now = 1000.0;
  platform::ByteReader reader(std::span<const std::uint8_t>(data, size));

  const auto check = [&] {
    fuzz::require(admission->inFlight() >= 0 && admission->inFlight() <= 32);
    fuzz::require(admission->participantTopicBucketCount() <= 512);
    for (const auto& entry : held) {
      const auto ofKey = admission->inFlight(entry.identity, entry.topic);
      fuzz::require(ofKey >= 0 && ofKey <= 4);
    }
  };

  while (const auto record = fuzz::nextOpRecord(reader)) {
    const auto body = record->body;
    switch (record->op % 4) {
      case 0: {
        if (body.size() < 2) break;
        const auto topic = kTopics[body[0] % std::size(kTopics)];
        const std::int64_t bytes = std::int64_t{body[1]} * 64 - 1;
        std::string identity(reinterpret_cast<const char*>(body.data() + 2), body.size() - 2);
        if (auto lease = admission->admit(bytes, identity, topic, now)) {
          held.push_back(Held{std::move(*lease), std::move(identity), topic});
        }
        break;
      }
      case 1:
        if (!held.empty() && !body.empty()) {
          auto& entry = held[body[0] % held.size()];
          entry.lease.release();
          if (record->op & 0x10) entry.lease.release();
        }
        break;
      case 2:
        if (!held.empty() && !body.empty()) held.erase(held.begin() + body[0] % held.size());
        break;
      case 3:
        if (!body.empty()) now += (record->op & 0x04 ? -0.01 : 0.01) * body[0];
        break;
    }
    check();
  }
  held.clear();
  fuzz::require(admission->inFlight() == 0);
  return 0;
}
