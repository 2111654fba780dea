// SHA-256 and the identifier stamp.
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "IdToken.h"

namespace {

// Each byte gives two digits, high nibble first, so 0xBA becomes "ba" and a result can be compared
// directly with a digest printed as text.
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 15]};
  return out;
}

// Takes the whole message in a single update, which makes this the baseline for the piecewise
// test. The final call takes the output buffer first and the context second.
std::string Digest(const std::string& message) {
  Sha256Context context;
  Sha256Init(&context);
  Sha256Update(&context, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  uint8_t digest[32];
  Sha256Final(digest, &context);
  return Hex(digest, 32);
}

// Computes the same digest with LibTomCrypt, so lengths that have no literal in the test can still
// be checked against an independent implementation.
std::string Reference(const std::string& message) {
  hash_state state;
  sha256_init(&state);
  sha256_process(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  unsigned char digest[32];
  sha256_done(&state, digest);
  return Hex(digest, 32);
}

TEST(Sha256, GivesThePublishedDigestsAndTheReferenceAtTheBlockEdges) {
  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // SHA-256 padding adds at least nine bytes: one marker byte and an eight-byte length. A tail of
  // 55 bytes therefore just fills a 64-byte block, while 56 spills into another one. 63, 64 and 65
  // sit around the block edge itself, and 200 is three full blocks plus 8 bytes.
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 200u}) {
    std::string message(length, '\0');
    // Stepping by 7 modulo 256 repeats no value within 200 bytes, so a byte that is dropped or put
    // in the wrong place changes the digest.
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<char>(i * 7 + 3);
    EXPECT_EQ(Digest(message), Reference(message)) << length;
  }
}

TEST(Sha256, UpdatesInPiecesAsInOneAndClearsTheContext) {
  std::string message(130, 'q');
  Sha256Context context;
  Sha256Init(&context);
  // An empty update before the data must leave the context as it was, or the final digest would
  // differ.
  Sha256Update(&context, reinterpret_cast<const uint8_t*>(message.data()), 0);
  // 130 bytes make ten pieces of 13. The fifth covers bytes 52 to 64 and the tenth 117 to 129, so
  // both cross a block edge and need the buffered remainder joined with new data.
  for (size_t at = 0; at < message.size(); at += 13)
    Sha256Update(&context, reinterpret_cast<const uint8_t*>(message.data()) + at, std::min<size_t>(13, message.size() - at));
  uint8_t digest[32];
  Sha256Final(digest, &context);
  EXPECT_EQ(Hex(digest, 32), Reference(message));
  // The whole context has to be zero after the final call, not just the hash words, because
  // buffered message bytes would otherwise stay in memory.
  Sha256Context zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&context, &zero, sizeof(zero)), 0);
  // Null arguments only have to be survived: there is no result to compare.
  Sha256Init(nullptr);
  Sha256Final(nullptr, nullptr);
}

// The bytes run from 0xA0 to 0xDF without repeating, so a byte copied from the wrong offset shows
// up.
std::vector<uint8_t> Input() {
  std::vector<uint8_t> input(64);
  for (int i = 0; i < 64; ++i) input[i] = static_cast<uint8_t>(0xA0 + i);
  return input;
}

TEST(IdToken, KeepsTheFirstHalfStampsCounterAndTimeAndHashesTheSecondHalf) {
  std::vector<uint8_t> input = Input();
  IdTokenState state;
  InitIdTokenState(&state);
  // Four different bytes reveal the byte order: 0x44 lands at out[4] and 0x11 at out[7], least
  // significant first.
  uint32_t time = 0x11223344;
  uint8_t out[64];
  ASSERT_EQ(StampIdToken(&state, input.data(), &time, out), 0u);
  EXPECT_EQ(out[0], input[0]);
  EXPECT_EQ(out[1], input[1]);
  EXPECT_EQ(out[2], 1);
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4], 0x44);
  EXPECT_EQ(out[7], 0x11);
  EXPECT_EQ(memcmp(out + 8, input.data() + 8, 24), 0);
  // The digest over counter, time, I[32..47], I[48..63], I[32..47] and I[48].
  std::string message = {1, 0, 0x44, 0x33, 0x22, 0x11};
  // The six header bytes are followed by 32, 16 and 1 bytes of the second half, 55 in all.
  message.append(reinterpret_cast<const char*>(input.data()) + 32, 32);
  message.append(reinterpret_cast<const char*>(input.data()) + 32, 16);
  message += static_cast<char>(input[48]);
  ASSERT_EQ(message.size(), 55u);
  EXPECT_EQ(Hex(out + 32, 32), Reference(message));
}

TEST(IdToken, DependsOnlyOnWhatItShould) {
  std::vector<uint8_t> input = Input();
  uint32_t time = 1000;
  uint8_t a[64], b[64], c[64], d[64];
  IdTokenState first, second;
  InitIdTokenState(&first);
  InitIdTokenState(&second);
  StampIdToken(&first, input.data(), &time, a);
  StampIdToken(&second, input.data(), &time, b);
  EXPECT_EQ(memcmp(a, b, 64), 0);
  // Starting the state again puts the counter back to 1, so the time is the only difference from
  // the first stamp.
  InitIdTokenState(&second);
  uint32_t later = 1001;
  StampIdToken(&second, input.data(), &later, c);
  EXPECT_EQ(memcmp(a, c, 4), 0);
  EXPECT_NE(memcmp(a + 4, c + 4, 4), 0);
  EXPECT_EQ(memcmp(a + 8, c + 8, 24), 0);
  EXPECT_NE(memcmp(a + 32, c + 32, 32), 0);
  std::vector<uint8_t> changed = input;
  // Byte 40 lies in the second half, which reaches the output only through the digest. The first
  // 32 output bytes must therefore stay equal.
  changed[40] ^= 1;
  InitIdTokenState(&second);
  StampIdToken(&second, changed.data(), &time, d);
  EXPECT_EQ(memcmp(a, d, 32), 0);
  EXPECT_NE(memcmp(a + 32, d + 32, 32), 0);
}

TEST(IdToken, CounterWrapsAfter65535Stamps) {
  std::vector<uint8_t> input(64, 0);
  IdTokenState state;
  InitIdTokenState(&state);
  uint32_t time = 5;
  uint8_t out[64];
  // The first stamp carries 1 and the 65535th carries 0xFFFF, so the 65536th brings both counter
  // bytes back to 0.
  for (int i = 0; i < 65536; ++i) StampIdToken(&state, input.data(), &time, out);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 0);
  // Zero input still gives a full digest.
  std::vector<uint8_t> zero(32, 0);
  EXPECT_NE(memcmp(out + 32, zero.data(), 32), 0);
}

}  // namespace
