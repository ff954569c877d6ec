/*
 * Checks GF(256) arithmetic from the bottom up, each layer resting on the one before. A bitwise
 * multiplication that uses no tables confirms gf256Multiply, which in turn confirms the nibble
 * tables. The scalar dot product is pinned to a hand-computed result and then serves as the
 * reference for the other kernels this processor supports. Test data comes from a generator with a
 * fixed seed, so a failing shape can be reproduced.
 */
#include "transport/wire/gf256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "transport/wire/gf256_dot_product.hpp"

namespace qel::transport {
namespace {

// Carry-less multiplication reduced by 0x11D: the field's definition,
// independent of the tables.
std::uint8_t referenceMultiply(std::uint8_t a, std::uint8_t b) {
  // Addition in this field is XOR, so the shifted copies of a are combined without carries. Two
  // 8-bit factors give a product of at most 15 bits.
  unsigned product = 0;
  for (unsigned bit = 0; bit < 8; ++bit) {
    if ((b >> bit) & 1U) product ^= static_cast<unsigned>(a) << bit;
  }
  // Bits are cleared from 14 down to 8, because XORing in the shifted polynomial can set lower
  // bits that still need reducing. For 0x80 * 0x02 the product is 0x100, and 0x100 ^ 0x11D leaves
  // 0x1D.
  for (int bit = 14; bit >= 8; --bit) {
    if ((product >> bit) & 1U) product ^= 0x11DU << (bit - 8);
  }
  return static_cast<std::uint8_t>(product);
}

TEST(GF256TablesTest, HoldTheKnownEntries) {
  const auto exp = gf256ExpTable();
  const std::vector<std::uint8_t> start(exp.begin(), exp.begin() + 10);
  EXPECT_EQ(start, (std::vector<std::uint8_t>{0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1D, 0x3A}));
  EXPECT_EQ(exp[255], 0x01);
  EXPECT_EQ(exp[510], 0x01);
  EXPECT_EQ(exp[511], 0x02);
  // The powers repeat after 255 steps. With 512 entries, the sum of two logarithms, at most 254 +
  // 254 = 508, can index the table without a reduction.
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(exp[i], exp[i % 255]) << i;

  const auto log = gf256LogTable();
  // Zero is no power of the generator and has no logarithm. Its entry is only a filler equal to
  // that of 1, so code using the table must handle zero separately.
  EXPECT_EQ(log[0], 0);
  EXPECT_EQ(log[1], 0);
  EXPECT_EQ(log[2], 1);
  EXPECT_EQ(log[3], 25);
  EXPECT_EQ(log[0x1D], 8);
  for (unsigned x = 1; x < 256; ++x) EXPECT_EQ(exp[log[x]], x);
}

TEST(GF256ArithmeticTest, MultiplyAndInverseMatchTheFieldDefinition) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(gf256Multiply(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                referenceMultiply(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << " * " << b;
    }
  }
  for (unsigned a = 1; a < 256; ++a) {
    EXPECT_EQ(gf256Multiply(static_cast<std::uint8_t>(a), gf256Inverse(static_cast<std::uint8_t>(a))), 1) << a;
  }
  // Zero has no inverse; the function returns 0 for it, which is why the loop above starts at 1.
  EXPECT_EQ(gf256Inverse(0), 0);
}

TEST(GF256NibbleTableTest, HoldsTheProductsOfBothNibbles) {
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint8_t* table = detail::gf256NibbleTable(static_cast<std::uint8_t>(c));
    for (unsigned n = 0; n < 16; ++n) {
      // Multiplication distributes over XOR, so the product of c and any byte is table[low nibble]
      // ^ table[16 + high nibble]. That is why the second half holds the products with n shifted
      // left by 4.
      ASSERT_EQ(table[n], gf256Multiply(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n)));
      ASSERT_EQ(table[16 + n], gf256Multiply(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(n << 4)));
    }
  }
}

// Random dot products of many shapes, run by the scalar kernel (the
// authority) and by every kernel this processor has.
struct DotProductCase {
  std::size_t outputs;
  std::size_t sources;
  std::size_t length;
};

std::vector<std::uint8_t> randomBytes(std::mt19937& random, std::size_t count, bool sparse) {
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) {
    // Zeros take the scalar kernel's shortcut; plenty of them must agree too.
    byte = sparse && random() % 3 == 0 ? 0 : static_cast<std::uint8_t>(random());
  }
  return bytes;
}

std::vector<std::vector<std::uint8_t>> run(detail::GF256Kernel kernel, const DotProductCase& shape,
                                           const std::vector<std::uint8_t>& coefficients,
                                           const std::vector<std::vector<std::uint8_t>>& sources) {
  // The kernels work on raw pointers into these vectors, so neither the sources nor the outputs
  // may be resized between here and the call.
  std::vector<const std::uint8_t*> sourcePointers;
  for (const auto& source : sources) sourcePointers.push_back(source.data());
  // Outputs start as garbage: kernels overwrite, never accumulate.
  std::vector<std::vector<std::uint8_t>> outputs(shape.outputs, std::vector<std::uint8_t>(shape.length, 0xA5));
  std::vector<std::uint8_t*> outputPointers;
  for (auto& output : outputs) outputPointers.push_back(output.data());
  detail::runGF256DotProducts(
      kernel,
      {.coefficients = coefficients, .sources = sourcePointers, .outputs = outputPointers, .length = shape.length});
  return outputs;
}

TEST(GF256DotProductTest, EveryKernelAgreesWithTheScalarOne) {
  const auto kernels = detail::supportedGF256Kernels();
  // The list must start with the scalar kernel and end with the fastest one.
  ASSERT_EQ(kernels.front(), detail::GF256Kernel::scalar);
  EXPECT_EQ(detail::fastestGF256Kernel(), kernels.back());

  // The fixed lengths fall on and beside multiples of 16 and 32, where block loops hand over to
  // their tail handling. Zero length, zero sources and zero outputs are included as well.
  std::vector<DotProductCase> shapes = {
      {1, 1, 0},  {1, 1, 1},  {1, 1, 15},    {1, 1, 16},     {1, 1, 17},      {2, 3, 31},  {3, 2, 32},
      {4, 5, 33}, {5, 4, 63}, {6, 7, 64},    {7, 3, 65},     {8, 9, 95},      {9, 10, 96}, {10, 100, 1200},
      {3, 0, 70}, {0, 3, 70}, {13, 17, 129}, {4, 200, 1199}, {20, 200, 1201},
  };
  std::mt19937 random(20240917);
  for (int extra = 0; extra < 40; ++extra) {
    shapes.push_back({1 + random() % 12, 1 + random() % 40, random() % 400});
  }

  for (const auto& shape : shapes) {
    for (const bool sparse : {false, true}) {
      const auto coefficients = randomBytes(random, shape.outputs * shape.sources, sparse);
      std::vector<std::vector<std::uint8_t>> sources;
      for (std::size_t s = 0; s < shape.sources; ++s) sources.push_back(randomBytes(random, shape.length, sparse));
      const auto expected = run(detail::GF256Kernel::scalar, shape, coefficients, sources);
      // Each kernel gets the same inputs as the reference run, so any difference comes from the
      // kernel itself.
      for (const auto kernel : kernels) {
        EXPECT_EQ(run(kernel, shape, coefficients, sources), expected)
            << detail::name(kernel) << " " << shape.outputs << "x" << shape.sources << " over " << shape.length;
      }
    }
  }
}

TEST(GF256DotProductTest, ScalarKernelComputesTheDefinition) {
  // First byte: 0x03 * 0x61 = 0xC2 ^ 0x61 = 0xA3 and 0x02 * 0x63 = 0xC6, which XOR to 0x65. Second
  // byte: 0x03 * 0x62 = 0xA6, and the zero adds nothing.
  const std::vector<std::uint8_t> coefficients = {0x03, 0x02};
  const std::vector<std::vector<std::uint8_t>> sources = {{0x61, 0x62}, {0x63, 0x00}};
  EXPECT_EQ(run(detail::GF256Kernel::scalar, {1, 2, 2}, coefficients, sources),
            (std::vector<std::vector<std::uint8_t>>{{0x65, 0xA6}}));
}

}  // namespace
}  // namespace qel::transport
