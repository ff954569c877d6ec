/*
 * Keeps closing records ordered by end time in one map, while a second map leads from a connection
 * ID to its entry. Adding first drops what is over, then evicts from the front while full. An
 * entry lists its own IDs, so removing it also clears the lookups that point at it.
 */
#include "platform/quic/quic_closing_table.hpp"

#include <algorithm>

namespace qel::platform::quic {

QuicClosingTable::QuicClosingTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void QuicClosingTable::add(std::span<const std::string> ids, QuicClosingRecord record, QuicTime now) {
  expire(now);
  if (record.until <= now) return;
  while (entries_.size() >= capacity_) erase(entries_.begin());
  const QuicTime until = record.until;
  auto entry = entries_.emplace(until, Entry{std::move(record), {}});
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    // Random 16-byte IDs do not collide; should one ever, the newer owner wins.
    if (auto previous = byId_.find(id); previous != byId_.end()) {
      // Otherwise removing the older entry later would also drop this ID's link to the newer one.
      std::erase(previous->second->second.ids, id);
      previous->second = entry;
    } else {
      byId_.emplace(id, entry);
    }
    entry->second.ids.push_back(id);
  }
}

QuicClosingTable::Match QuicClosingTable::match(std::string_view id, QuicTime now) {
  auto found = byId_.find(id);
  if (found == byId_.end()) return {};
  const Entries::iterator entry = found->second;
  if (entry->second.record.until <= now) {
    erase(entry);
    return {};
  }
  QuicClosingRecord& record = entry->second.record;
  // A known ID may still get no answer: for the third late packet 3 & 2 is 2, so the pointer is
  // null.
  return {true, record.answerLatePacket() ? &record : nullptr};
}

void QuicClosingTable::expire(QuicTime now) {
  while (!entries_.empty() && entries_.begin()->first <= now) erase(entries_.begin());
}

std::optional<QuicTime> QuicClosingTable::nextExpiry() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first;
}

void QuicClosingTable::clear() {
  byId_.clear();
  entries_.clear();
}

void QuicClosingTable::erase(Entries::iterator entry) {
  // The lookups go first, since the ID list is destroyed with the entry.
  for (const std::string& id : entry->second.ids) byId_.erase(id);
  entries_.erase(entry);
}

}  // namespace qel::platform::quic
