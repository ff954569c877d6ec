// The receive buffer between ngtcp2 and the application: bytes come out in
// order and exactly once, however they were cut on the way in.
#include "platform/quic/quic_stream_buffers.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/quic/quic_test_support.hpp"

namespace qel::platform::quic {
namespace {

TEST(QuicReceiveBufferTest, PiecesOfAnySizeReadBackInOrderWhateverTheReadSize) {
  const auto data = testing::pattern(200 * 1024);
  // One-byte frames (as a hostile peer sends), mid-sized and large pieces.
  const std::vector<std::size_t> pieceSizes{1, 3, 1, 700, 1, 20000, 1, 1, 65536, 5};
  for (std::size_t readSize : {1u, 7u, 4096u, 100000u}) {
    QuicReceiveBuffer buffer;
    std::vector<std::uint8_t> out;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < data.size(); ++i) {
      const std::size_t size = std::min(pieceSizes[i % pieceSizes.size()], data.size() - offset);
      buffer.append(std::span(data).subspan(offset, size));
      offset += size;
      // Interleave reads with appends, so a partly read chunk grows.
      if (i % 3 == 0) {
        std::vector<std::uint8_t> chunk(readSize);
        chunk.resize(buffer.read(chunk));
        out.insert(out.end(), chunk.begin(), chunk.end());
      }
      ASSERT_EQ(buffer.size(), offset - out.size());
    }
    std::vector<std::uint8_t> chunk(readSize);
    while (std::size_t n = buffer.read(chunk)) out.insert(out.end(), chunk.begin(), chunk.begin() + n);
    EXPECT_EQ(out, data) << "read size " << readSize;
    EXPECT_EQ(buffer.size(), 0u);
  }
}

}  // namespace
}  // namespace qel::platform::quic
