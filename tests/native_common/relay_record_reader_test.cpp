/*
 * Feeds byte streams to RelayRecordReader and compares the records it cuts out with those framed
 * in. A reader is fed chunks, drained with next, and closed with finish, which reports a cut-off
 * record as an error, hands over the record of a one-shot stream, or returns an empty optional. In
 * the detect form the first byte picks the layout: 0xFE starts a sequence of length-prefixed
 * records, while the other first bytes used here make the whole stream one record.
 */
#include "common/relay_record_reader.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::native {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Form = RelayRecordReader::Form;
constexpr std::size_t kBound = 16777216;

// Puts the record's size in front as four big-endian bytes: 300 bytes get the prefix 00 00 01 2C.
Bytes prefixed(const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// Takes records until next has no complete one left. That does not mean the stream has ended: more
// may follow after another feed.
std::vector<Bytes> drain(RelayRecordReader& reader) {
  std::vector<Bytes> records;
  while (auto record = reader.next()) records.push_back(std::move(*record));
  return records;
}

TEST(RelayRecordReader, PersistentStreamDropsTheSentinelAndSplitsRecords) {
  Bytes stream{0xFE};
  for (const Bytes& record : {Bytes{0x01, 0xAA, 0xBB}, Bytes{0x02}, Bytes(300, 0x04)}) {
    const Bytes framed = prefixed(record);
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  // Whole, and one byte at a time: the same records either way.
  for (const bool byteByByte : {false, true}) {
    RelayRecordReader reader(Form::detect, kBound);
    std::vector<Bytes> records;
    if (byteByByte) {
      for (const auto byte : stream) {
        // A prefix split over four feeds must be put together again, and a record may appear only
        // once its last byte is in.
        ASSERT_TRUE(reader.feed(std::span(&byte, 1)).has_value());
        for (auto& r : drain(reader)) records.push_back(std::move(r));
      }
    } else {
      ASSERT_TRUE(reader.feed(stream).has_value());
      records = drain(reader);
    }
    EXPECT_EQ(reader.form(), Form::persistent);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (Bytes{0x01, 0xAA, 0xBB}));
    EXPECT_EQ(records[1], (Bytes{0x02}));
    EXPECT_EQ(records[2], Bytes(300, 0x04));
    // Everything has been drained, so the end is a success that carries no further record.
    const auto end = reader.finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(RelayRecordReader, PersistentLengthBounds) {
  struct Case {
    Bytes prefix;
    const char* error;
  };
  // 0x01000001 is 16777217, one above kBound. The all-ones prefix shows that the length is read as
  // unsigned and reported as 4294967295, not as -1.
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x00}, "invalid persistent relay frame length 0"},
      {{0x01, 0x00, 0x00, 0x01}, "invalid persistent relay frame length 16777217"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "invalid persistent relay frame length 4294967295"},
  };
  for (const auto& c : cases) {
    RelayRecordReader reader(Form::detect, kBound);
    Bytes stream{0xFE};
    const Bytes good = prefixed({0x01});
    stream.insert(stream.end(), good.begin(), good.end());
    stream.insert(stream.end(), c.prefix.begin(), c.prefix.end());
    const auto fed = reader.feed(stream);
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().text, c.error);
    // The record before the bad length is still handed on; the reader stays failed.
    EXPECT_EQ(drain(reader), (std::vector<Bytes>{{0x01}}));
    EXPECT_EQ(reader.feed(Bytes{0x01}).error().text, c.error);
  }
  // The bound itself is accepted: only the prefix is checked, nothing is
  // allocated for it.
  RelayRecordReader reader(Form::persistent, kBound);
  EXPECT_TRUE(reader.feed(Bytes{0xFE, 0x01, 0x00, 0x00, 0x00}).has_value());
  // 01 00 00 00 is 16777216, exactly kBound. The sentinel has been taken off, which leaves the
  // four prefix bytes pending.
  EXPECT_EQ(reader.pendingBytes(), 4u);
}

TEST(RelayRecordReader, PersistentStreamEndingMidRecordReportsTrailingBytes) {
  RelayRecordReader reader(Form::detect, kBound);
  ASSERT_TRUE(reader.feed(Bytes{0xFE, 0x00, 0x00, 0x00, 0x05, 0x01, 0x02}).has_value());
  // Four prefix bytes and two of the five promised record bytes make 6; the sentinel is not
  // counted.
  EXPECT_EQ(reader.finish().error().text, "persistent relay stream ended with 6 trailing bytes");

  RelayRecordReader cutPrefix(Form::detect, kBound);
  ASSERT_TRUE(cutPrefix.feed(Bytes{0xFE, 0x00, 0x00}).has_value());
  EXPECT_EQ(cutPrefix.finish().error().text, "persistent relay stream ended with 2 trailing bytes");

  RelayRecordReader onlySentinel(Form::detect, kBound);
  ASSERT_TRUE(onlySentinel.feed(Bytes{0xFE}).has_value());
  // A publisher may open the stream and send no record, so a sentinel alone is a proper end.
  EXPECT_TRUE(onlySentinel.finish().has_value());
}

TEST(RelayRecordReader, OneShotStreamIsOneRecordUpToTheBound) {
  RelayRecordReader reader(Form::detect, 8);
  ASSERT_TRUE(reader.feed(Bytes{0x01, 0x02, 0x03}).has_value());
  ASSERT_TRUE(reader.feed(Bytes{0x04, 0x05, 0x06, 0x07, 0x08}).has_value());  // exactly the bound
  EXPECT_EQ(reader.form(), Form::oneShot);
  EXPECT_FALSE(reader.next().has_value());  // nothing before the end
  const auto record = reader.finish();
  ASSERT_TRUE(record.has_value());
  // The first dereference opens the expected, the second the optional inside it.
  EXPECT_EQ(**record, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  RelayRecordReader over(Form::detect, 8);
  ASSERT_TRUE(over.feed(Bytes(8, 0x01)).has_value());
  // The ninth byte is refused as it is fed, without waiting for the stream to end.
  const auto fed = over.feed(Bytes{0x09});
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().text, "one-shot relay frame exceeded 8 bytes");

  RelayRecordReader large(Form::oneShot, kBound);
  EXPECT_EQ(large.feed(Bytes(kBound + 1, 0x01)).error().text, "one-shot relay frame exceeded 16777216 bytes");
}

TEST(RelayRecordReader, EmptyStreamsYieldNothing) {
  // Even the persistent form accepts the missing sentinel here, because no byte came at all; a
  // wrong first byte is an error.
  for (const Form form : {Form::detect, Form::oneShot, Form::persistent, Form::lengthPrefixed}) {
    RelayRecordReader reader(form, kBound);
    ASSERT_TRUE(reader.feed({}).has_value());
    const auto end = reader.finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

TEST(RelayRecordReader, ExplicitFormsTakeTheirOwnLayout) {
  RelayRecordReader persistent(Form::persistent, kBound);
  // The detect form would take 0x01 as the start of a one-shot record; naming the form turns it
  // into an error.
  EXPECT_EQ(persistent.feed(Bytes{0x01}).error().text, "persistent relay stream missing sentinel");

  RelayRecordReader v1(Form::lengthPrefixed, kBound);
  ASSERT_TRUE(v1.feed(prefixed({0xFE, 0x01})).has_value());  // no sentinel: 0xFE is data here
  EXPECT_EQ(drain(v1), (std::vector<Bytes>{{0xFE, 0x01}}));

  RelayRecordReader oneShot(Form::oneShot, kBound);
  ASSERT_TRUE(oneShot.feed(Bytes{0xFE, 0x00}).has_value());  // no detection: the sentinel is data
  EXPECT_EQ(**oneShot.finish(), (Bytes{0xFE, 0x00}));
}

TEST(RelayRecordReader, ManySmallRecordsInLargeChunks) {
  Bytes stream{0xFE};
  for (int i = 0; i < 5000; ++i) {
    const Bytes framed = prefixed({0x02, static_cast<std::uint8_t>(i)});
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  RelayRecordReader reader(Form::detect, kBound);
  std::size_t count = 0;
  // Each framed record is 6 bytes and 997 leaves a remainder of 1 when divided by 6, so every
  // chunk ends one byte further into a record than the one before. The cuts thus fall at each
  // position of prefix and payload. The stream has 30001 bytes, so the last chunk is a short one
  // of 91.
  for (std::size_t offset = 0; offset < stream.size(); offset += 997) {
    const auto chunk = std::span(stream).subspan(offset, std::min<std::size_t>(997, stream.size() - offset));
    ASSERT_TRUE(reader.feed(chunk).has_value());
    while (auto record = reader.next()) {
      // The second byte holds only the low 8 bits of the index: record 256 carries 0 again, hence
      // the same cast on count.
      ASSERT_EQ((*record)[1], static_cast<std::uint8_t>(count));
      ++count;
    }
  }
  EXPECT_EQ(count, 5000u);
  EXPECT_TRUE(reader.finish().has_value());
}

}  // namespace
}  // namespace qel::native
