/*
 * Stamps a 64-byte identifier with a counter, a time and a SHA-256 digest, and carries its own
 * SHA-256 for that. StampIdTokenNow takes the time from a replaceable clock and passes it to
 * StampIdToken, which builds a 55-byte message and runs it through Sha256Init, Sha256Update and
 * Sha256Final. A context must go through these in that order, and Sha256Final leaves it unusable
 * until the next Sha256Init. The only shared state is the atomic clock pointer.
 */
#include "IdToken.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace {

// The SHA-256 round constants, one per round: K[i] is added to w[i], so neither values nor order
// may change.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31, since a shift by 32 is undefined. Rotr(1, 1) gives 0x80000000.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round: `d` and `h` take the new values of the words that the next round calls e and a.
inline void Round(uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h,
                  uint32_t keyAndWord) {
  // The old h goes into t1 before h is overwritten below; sums wrap modulo 2^32, as the algorithm
  // requires.
  uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + keyAndWord;
  uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
  d += t1;
  h = t1 + t2;
}

// Atomic, so that a test can swap the clock while another thread stamps; null selects SystemClock.
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t SystemClock() { return static_cast<int64_t>(_time64(nullptr)); }

}  // namespace

void Sha256Transform(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  // Words are read big-endian: bytes 61 62 63 80 become 0x61626380. The casts come before the
  // shifts so that a high byte is not moved into the sign bit of an int.
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
  }
  // Each word needs those 2, 7, 15 and 16 places back, so the loop must run upwards.
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // Eight rounds a turn with the roles of the words renamed instead of the words moved.
  for (int i = 0; i < 64; i += 8) {
    // This call leaves the new a in h and the new e in d, which is why the next one passes h first
    // and d fifth. After eight calls the names are back in place for the next turn.
    Round(a, b, c, d, e, f, g, h, K[i] + w[i]);
    Round(h, a, b, c, d, e, f, g, K[i + 1] + w[i + 1]);
    Round(g, h, a, b, c, d, e, f, K[i + 2] + w[i + 2]);
    Round(f, g, h, a, b, c, d, e, K[i + 3] + w[i + 3]);
    Round(e, f, g, h, a, b, c, d, K[i + 4] + w[i + 4]);
    Round(d, e, f, g, h, a, b, c, K[i + 5] + w[i + 5]);
    Round(c, d, e, f, g, h, a, b, K[i + 6] + w[i + 6]);
    Round(b, c, d, e, f, g, h, a, K[i + 7] + w[i + 7]);
  }
  // The block's result is added to the previous state, not stored over it; this chains the blocks.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void Sha256Init(Sha256Context* context) {
  if (context == nullptr) return;
  static constexpr uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(context->state, INITIAL, sizeof(INITIAL));
  context->bitLength = 0;
  memset(context->buffer, 0, sizeof(context->buffer));
}

void Sha256Update(Sha256Context* context, const uint8_t* data, size_t length) {
  if (context == nullptr || data == nullptr) return;
  while (length > 0) {
    // The fill level is derived from bitLength, so the two cannot drift apart. For 100 bytes into
    // an empty context, 64 are taken and transformed, then 36 stay in the buffer. A full buffer is
    // transformed at once, so there is always a free byte on entry.
    size_t used = static_cast<size_t>((context->bitLength / 8) % 64);
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(context->buffer + used, data, take);
    context->bitLength += static_cast<uint64_t>(take) * 8;
    data += take;
    length -= take;
    if (used + take == 64) Sha256Transform(context->state, context->buffer);
  }
}

void Sha256Final(uint8_t digest[32], Sha256Context* context) {
  if (context == nullptr) return;
  if (digest != nullptr) {
    size_t used = static_cast<size_t>((context->bitLength / 8) % 64);
    uint64_t bits = context->bitLength;
    context->buffer[used++] = 0x80;
    // The length needs the last 8 bytes. With 55 pending bytes the 0x80 brings used to 56 and one
    // block is enough; with 56 it becomes 57 and the padding spills into a second block.
    if (used > 56) {
      memset(context->buffer + used, 0, 64 - used);
      Sha256Transform(context->state, context->buffer);
      used = 0;
    }
    memset(context->buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) context->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Sha256Transform(context->state, context->buffer);
    for (int i = 0; i < 8; ++i) {
      digest[4 * i] = static_cast<uint8_t>(context->state[i] >> 24);
      digest[4 * i + 1] = static_cast<uint8_t>(context->state[i] >> 16);
      digest[4 * i + 2] = static_cast<uint8_t>(context->state[i] >> 8);
      digest[4 * i + 3] = static_cast<uint8_t>(context->state[i]);
    }
  }
  // Runs for a null digest too, which makes such a call a plain wipe.
  memset(context, 0, sizeof(*context));
}

void InitIdTokenState(IdTokenState* state) {
  if (state != nullptr) memset(state, 0, sizeof(*state));
}

uint32_t StampIdToken(IdTokenState* state, const uint8_t input[64], const uint32_t* time, uint8_t output[64]) {
  // Counts before use, so a fresh state stamps 1; after 65535 it wraps to 0.
  state->counter = static_cast<uint16_t>(state->counter + 1);
  const uint16_t counter = state->counter;
  const uint32_t t = *time;
  // 2 counter bytes, 4 time bytes, three runs of 16 and a single byte make 55, the most that
  // SHA-256 pads within one block. Both numbers are little-endian, and input bytes 32 to 47 go in
  // twice; whoever recomputes the digest needs this exact layout.
  uint8_t message[55];
  message[0] = static_cast<uint8_t>(counter);
  message[1] = static_cast<uint8_t>(counter >> 8);
  for (int i = 0; i < 4; ++i) message[2 + i] = static_cast<uint8_t>(t >> (8 * i));
  memcpy(message + 6, input + 32, 16);
  memcpy(message + 22, input + 48, 16);
  memcpy(message + 38, input + 32, 16);
  message[54] = input[48];
  uint8_t digest[32];
  Sha256Context context;
  Sha256Init(&context);
  Sha256Update(&context, message, sizeof(message));
  Sha256Final(digest, &context);
  output[0] = input[0];
  output[1] = input[1];
  output[2] = message[0];
  output[3] = message[1];
  memcpy(output + 4, message + 2, 4);
  // Bytes 0, 1 and 8 to 31 pass through unchanged. The input's second half is not copied: the
  // digest takes its place.
  memcpy(output + 8, input + 8, 24);
  memcpy(output + 32, digest, 32);
  return 0;
}

uint32_t StampIdTokenNow(IdTokenState* state, const uint8_t input[64], uint8_t output[64]) {
  // Loaded once, so the null test and the call see the same pointer.
  int64_t (*clock)() = g_clock.load(std::memory_order_acquire);
  int64_t seconds = clock != nullptr ? clock() : SystemClock();
  // Keeps the low 32 bits, which hold seconds since 1970 until the year 2106.
  uint32_t t = static_cast<uint32_t>(static_cast<uint64_t>(seconds));
  return StampIdToken(state, input, &t, output);
}

void SetIdTokenClockForTest(int64_t (*clock)()) { g_clock.store(clock, std::memory_order_release); }
