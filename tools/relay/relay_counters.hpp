// What a relay has done, per room and in all: the numbers its log lines and
// tests read.
//
// Thread note: plain values (RelayServer hands out copies).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qel::relay {

struct RelayRoomCounters {
  std::uint64_t publishersAccepted = 0;
  std::uint64_t subscribersAccepted = 0;
  std::uint64_t subscribers = 0;       // connected now
  std::uint64_t recordsIn = 0;         // from the publisher, fanned out
  std::uint64_t recordsDiscarded = 0;  // from the publisher, of a type subscribers do not take
  std::uint64_t recordsOut = 0;        // written to subscribers (each copy counts)
  std::uint64_t drops = 0;             // refused by a subscriber's queue
  std::uint64_t reverseForwarded = 0;  // subscribers' records handed to the publisher
  std::uint64_t reverseDropped = 0;    // malformed, or no publisher to take them
  std::uint64_t keyframeRequests = 0;  // sent to the publisher for a queue's recovery

  friend bool operator==(const RelayRoomCounters&, const RelayRoomCounters&) = default;
};

struct RelayCounters {
  std::uint64_t connections = 0;
  std::uint64_t authAccepted = 0;
  std::uint64_t authRefused = 0;
  std::uint64_t authUnanswered = 0;  // the silent fault at work
  // Open rooms, and the last rooms to end (RelayHub keeps a bounded few).
  std::map<std::string, RelayRoomCounters> rooms;

  RelayRoomCounters room(const std::string& name) const {
    const auto found = rooms.find(name);
    return found == rooms.end() ? RelayRoomCounters{} : found->second;
  }

  friend bool operator==(const RelayCounters&, const RelayCounters&) = default;
};

}  // namespace qel::relay
