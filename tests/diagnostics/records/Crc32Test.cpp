/*
 * Pins the checksum to fixed results, among them the usual CRC-32 check value for "123456789", and
 * shows that feeding data in pieces gives the same result as one call.
 */
#include "qvCrc32.h"

#include <gtest/gtest.h>

#include <string>

TEST(Crc32, KnownValues) {
  EXPECT_EQ(qv::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(qv::Crc32("", 0), 0u);
  EXPECT_EQ(qv::Crc32(nullptr, 0), 0u);
  EXPECT_EQ(qv::Crc32("a", 1), 0xE8B7BE43u);
  std::string zeros(40, '\0');
  EXPECT_EQ(qv::Crc32(zeros.data(), 40), 0xE9EC3DB1u);
}

TEST(Crc32, UpdatingInPiecesEqualsTheWhole) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  uint32_t crc = 0;
  // The 43 bytes go in as eight pieces of five and a last one of three, starting from a checksum
  // of 0.
  for (size_t i = 0; i < text.size(); i += 5)
    crc = qv::Crc32Update(crc, text.data() + i, static_cast<uint32_t>(std::min<size_t>(5, text.size() - i)));
  EXPECT_EQ(crc, qv::Crc32(text.data(), static_cast<uint32_t>(text.size())));
  EXPECT_EQ(crc, 0x414FA339u);
}
