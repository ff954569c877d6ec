/*
 * Checks the hex form of SHA-256 digests against known answers for empty, short and longer input.
 */
#include "platform/data/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qel::platform {
namespace {

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  // With padding, 1000 bytes take sixteen 64-byte blocks, while the other two inputs fit in one.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.input), c.hex) << c.input.size();
}

}  // namespace
}  // namespace qel::platform
