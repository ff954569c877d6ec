/*
 * Builds DER elements as byte vectors from the inside out: leaf elements are encoded first, then
 * joined and wrapped by derConstructed. Everything ends in derEncode, which alone writes the tag
 * and length, so its refusal of overlong contents also comes out of the functions that return its
 * result.
 */
#include "transport/direct/quic_direct_der.hpp"

#include <chrono>

#include <fmt/format.h>

namespace qel::transport {

std::optional<DerBytes> derEncode(std::uint8_t tag, std::span<const std::uint8_t> content) {
  const std::size_t length = content.size();
  if (length > derMaximumContentLength) return std::nullopt;
  DerBytes element;
  // Four bytes are the longest header: the tag, 0x82 and two length bytes.
  element.reserve(length + 4);
  element.push_back(tag);
  if (length < 128) {
    element.push_back(static_cast<std::uint8_t>(length));
  } else if (length < 256) {
    element.push_back(0x81);
    element.push_back(static_cast<std::uint8_t>(length));
  } else {
    // A length of 300 is written as 82 01 2C, high byte first.
    element.push_back(0x82);
    element.push_back(static_cast<std::uint8_t>(length >> 8));
    element.push_back(static_cast<std::uint8_t>(length));
  }
  element.insert(element.end(), content.begin(), content.end());
  return element;
}

std::optional<DerBytes> derConstructed(std::uint8_t tag,
                                       std::initializer_list<std::span<const std::uint8_t>> elements) {
  DerBytes content;
  for (const auto element : elements) {
    // Checked before each append, so the joined contents never grow past the maximum.
    if (content.size() + element.size() > derMaximumContentLength) return std::nullopt;
    content.insert(content.end(), element.begin(), element.end());
  }
  return derEncode(tag, content);
}

std::optional<DerBytes> derObjectIdentifier(std::initializer_list<std::uint64_t> components) {
  DerBytes content;
  if (components.size() >= 2) {
    const auto* it = components.begin();
    const std::uint64_t first = it[0];
    const std::uint64_t second = it[1];
    // The largest pair that fits is 6 and 15, as 40 x 6 + 15 = 255; 1 and 2 give 42, or 2A.
    if (first > 6 || 40 * first + second > 0xFF) return std::nullopt;
    content.push_back(static_cast<std::uint8_t>(40 * first + second));
    for (it += 2; it != components.end(); ++it) {
      // Ten groups of 7 bits hold 70 bits, enough for any 64-bit component.
      std::uint8_t groups[10];
      int count = 0;
      std::uint64_t value = *it;
      // The groups come out lowest first, 840 giving 48 and then 06, and are written back to front
      // with the high bit on all but the last. The body runs at least once, so a component of 0
      // still yields one byte.
      do {
        groups[count++] = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
      } while (value != 0);
      while (count > 1) content.push_back(groups[--count] | 0x80);
      content.push_back(groups[0]);
    }
  }
  return derEncode(0x06, content);
}

DerBytes derUTCTime(platform::WallClock::time_point time) {
  using namespace std::chrono;
  // Rounds down even before 1970, so the time of day below is never negative.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(floor<seconds>(time - day));
  const std::string text =
      fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", static_cast<int>(date.year()) % 100,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                  clock.minutes().count(), clock.seconds().count());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The text is far shorter than the maximum, so derEncode has a value to dereference.
  return *derEncode(0x17, std::span(bytes, text.size()));
}

}  // namespace qel::transport
