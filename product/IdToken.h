// The stamp of the product's 64-byte identifier: a counter and the time in its first half, and
// in its second half a SHA-256 digest over them and the stored second half, which never leaves.
#pragma once

#include <cstddef>
#include <cstdint>

struct IdTokenState {
  uint8_t block[64];
  uint16_t counter;
  uint32_t spare;
};

struct Sha256Context {
  uint32_t state[8];
  uint64_t bitLength;
  uint8_t buffer[64];
};

void InitIdTokenState(IdTokenState* state);
// One stamp at time T (seconds since 1970, UTC); returns 0.
uint32_t StampIdToken(IdTokenState* state, const uint8_t input[64], const uint32_t* time, uint8_t output[64]);
uint32_t StampIdTokenNow(IdTokenState* state, const uint8_t input[64], uint8_t output[64]);

// Test seam: the clock of StampIdTokenNow (null: the C library's).
void SetIdTokenClockForTest(int64_t (*clock)());

void Sha256Init(Sha256Context* context);
void Sha256Update(Sha256Context* context, const uint8_t* data, size_t length);
// Writes the digest and clears the whole context.
void Sha256Final(uint8_t digest[32], Sha256Context* context);
void Sha256Transform(uint32_t state[8], const uint8_t block[64]);
