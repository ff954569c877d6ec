// The endpoint's small table of closed connections in their closing period
// (quic_closing_record.hpp), reached by the connection IDs their peers may
// still address. It is bounded in size and kept apart from the connections
// the endpoint counts against its cap: a wave of closed connections from a
// slow peer (whose long PTO stretches the period) cannot lock new
// handshakes out.
//
// Thread note: owned by one thread (the endpoint's loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/quic/quic_closing_record.hpp"

namespace qel::platform::quic {

class QuicClosingTable {
 public:
  // At most `capacity` records (at least one).
  explicit QuicClosingTable(std::size_t capacity);

  // Keeps `record` until its period ends, reached by each of `ids` (the
  // connection IDs its peer may still address). When the table is full,
  // the record whose period ends first goes to make room.
  void add(std::span<const std::string> ids, QuicClosingRecord record, QuicTime now);

  struct Match {
    bool known = false;                         // `id` is a closing connection's
    const QuicClosingRecord* answer = nullptr;  // send its close again (valid until the next call)
  };
  // A datagram arrived for `id` at `now`.
  Match match(std::string_view id, QuicTime now);

  // Forgets every record whose closing period is over.
  void expire(QuicTime now);
  // When the first period ends; nullopt when the table is empty.
  std::optional<QuicTime> nextExpiry() const;

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  void clear();

 private:
  struct Entry {
    QuicClosingRecord record;
    std::vector<std::string> ids;
  };
  using Entries = std::multimap<QuicTime, Entry>;  // by the end of the period

  // Looks up std::string keys by std::string_view, without copying.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };

  void erase(Entries::iterator entry);

  std::size_t capacity_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator, IdHash, std::equal_to<>> byId_;
};

}  // namespace qel::platform::quic
