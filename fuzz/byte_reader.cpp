// Every binary parser reads through ByteReader, so its bounds are the ones
// that matter. The input's first half is a program of reads, the second the
// buffer they read from (copied to its own allocation, so any byte read past
// the end is a sanitizer report). Each read is checked against a plain model:
// a value where the bytes suffice, big-endian and exact; nothing, and no
// movement, where they do not.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_target.hpp"
#include "platform/data/byte_reader.hpp"

using namespace qel;

namespace {

class Model {
 public:
  explicit Model(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The big-endian value of the next `width` bytes, when there are that many.
  std::optional<std::uint64_t> peek(std::size_t width) const {
    if (bytes_.size() - position_ < width) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[position_ + i];
    return value;
  }
  bool fits(std::size_t count) const { return bytes_.size() - position_ >= count; }
  void advance(std::size_t count) { position_ += count; }
  std::size_t position() const { return position_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

template <class T>
void checkRead(std::optional<T> read, Model& model, std::size_t width) {
  const auto expected = model.peek(width);
  fuzz::require(read.has_value() == expected.has_value());
  if (!read) return;
  // A signed read is the same bits as the unsigned one of its width.
  fuzz::require(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(*read)) == *expected);
  model.advance(width);
}

// A count from the program: usually small, sometimes hostile.
std::size_t countFor(std::uint8_t op, std::uint8_t argument) {
  if ((op & 0x80) == 0) return argument;
  return argument % 2 == 0 ? std::numeric_limits<std::size_t>::max()
                           : std::numeric_limits<std::size_t>::max() - argument;
}

}  // namespace

QEL_FUZZ_TARGET(byte_reader, data, size) {
  const std::size_t programSize = size / 2;
  const std::span<const std::uint8_t> program(data, programSize);
  const std::vector<std::uint8_t> buffer(data + programSize, data + size);

  platform::ByteReader reader(buffer);
  Model model(buffer);
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const std::uint8_t op = program[pc];
    const std::uint8_t argument = pc + 1 < program.size() ? program[pc + 1] : 0;
    switch (op % 14) {
      case 0: checkRead(reader.readU8(), model, 1); break;
      case 1: checkRead(reader.readU16(), model, 2); break;
      case 2: checkRead(reader.readU24(), model, 3); break;
      case 3: checkRead(reader.readU32(), model, 4); break;
      case 4: checkRead(reader.readU64(), model, 8); break;
      case 5: checkRead(reader.readI8(), model, 1); break;
      case 6: checkRead(reader.readI16(), model, 2); break;
      case 7: checkRead(reader.readI32(), model, 4); break;
      case 8: checkRead(reader.readI64(), model, 8); break;
      case 9: {
        const std::size_t count = countFor(op, argument);
        ++pc;
        auto bytes = reader.readBytes(count);
        fuzz::require(bytes.has_value() == model.fits(count));
        if (!bytes) break;
        fuzz::require(bytes->size() == count);
        for (std::size_t i = 0; i < count; ++i) fuzz::require((*bytes)[i] == buffer[model.position() + i]);
        model.advance(count);
        break;
      }
      case 10: {
        const std::size_t count = countFor(op, argument);
        ++pc;
        const bool skipped = reader.skip(count);
        fuzz::require(skipped == model.fits(count));
        if (skipped) model.advance(count);
        break;
      }
      case 11: {
        auto next = reader.peekU8();
        const auto expected = model.peek(1);
        fuzz::require(next.has_value() == expected.has_value() && (!next || *next == *expected));
        break;
      }
      case 12: {
        const auto rest = reader.readRemaining();
        fuzz::require(rest.size() == model.size() - model.position());
        for (std::uint8_t byte : rest) (void)byte;
        model.advance(rest.size());
        break;
      }
      case 13: {
        // A copy reads on independently of the original.
        platform::ByteReader copy = reader;
        (void)copy.readRemaining();
        fuzz::require(copy.atEnd());
        break;
      }
    }
    fuzz::require(reader.position() == model.position());
    fuzz::require(reader.remaining() == model.size() - model.position());
    fuzz::require(reader.atEnd() == (model.position() == model.size()));
    fuzz::require(reader.size() == buffer.size());
  }
  return 0;
}
