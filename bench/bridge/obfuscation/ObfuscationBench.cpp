// A 16-character field value obfuscated and read back, against the bare library work on the same
// bytes: PBKDF2 to 48 bytes and EAX each way, and base64.
#include <benchmark/benchmark.h>
#include <tomcrypt.h>

#include <cstring>
#include <vector>

#include "ObfuscationHelper.h"

namespace {

const WCHAR kValue[] = TEXT("sixteen chars!!!");
const char kPassword[] = "eyS09EZxhlrLnq10KMp%JA1QKZz3O@P6Y3!~xh=EBR=EbUUF-";

// One iteration goes both ways, as the baseline's does, so both figures hold a sealing and an
// opening.
void ObfuscationOurs(benchmark::State& state) {
  for (auto _ : state) {
    CStringW text;
    CStringA plain;
    if (ObfuscationHelper::Obfuscate(kValue, text) != S_OK || ObfuscationHelper::Deobfuscate(text, plain) != S_OK) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(plain.GetString());
  }
}
BENCHMARK(ObfuscationOurs)->Name("bridge/obfuscation/ours")->Unit(benchmark::kMicrosecond);

bool Derive(const unsigned char* salt, unsigned char* derived) {
  // The 48 bytes serve as two values: the first 32 are the AES key, the last 16 the EAX nonce.
  unsigned long length = 48;
  return pkcs_5_alg2(reinterpret_cast<const unsigned char*>(kPassword), 49, salt, 16, 1000, find_hash("sha256"),
                     derived, &length) == CRYPT_OK;
}

void ObfuscationBaseline(benchmark::State& state) {
  register_cipher(&aes_desc);
  register_hash(&sha256_desc);
  const int aes = find_cipher("aes");
  // The 17th byte is the terminator, which is encrypted along with the text.
  const unsigned char plain[17] = "sixteen chars!!!";
  for (auto _ : state) {
    // The blob holds the salt in bytes 0 to 15, the tag in 16 to 31 and the ciphertext from 32 on,
    // 49 bytes in all.
    unsigned char blob[32 + sizeof(plain)], derived[48], back[sizeof(plain)];
    // A new salt in each iteration gives a new key and nonce, so the derivation is paid every
    // time.
    rng_get_bytes(blob, 16, nullptr);
    unsigned long tagLength = 16;
    if (!Derive(blob, derived) ||
        eax_encrypt_authenticate_memory(aes, derived, 32, derived + 32, 16, nullptr, 0, plain, sizeof(plain),
                                        blob + 32, blob + 16, &tagLength) != CRYPT_OK) {
      state.SkipWithError("seal failed");
      break;
    }
    // Base64 turns the 49 bytes into 68 characters, so 128 is ample for both buffers.
    unsigned char text[128], decoded[128];
    unsigned long textLength = sizeof(text), decodedLength = sizeof(decoded);
    base64_encode(blob, sizeof(blob), text, &textLength);
    base64_decode(text, textLength, decoded, &decodedLength);
    // A tag that does not match is reported through status and not through the return code, so
    // both are tested.
    int status = 0;
    if (!Derive(decoded, derived) ||
        eax_decrypt_verify_memory(aes, derived, 32, derived + 32, 16, nullptr, 0, decoded + 32, sizeof(plain), back,
                                  decoded + 16, 16, &status) != CRYPT_OK ||
        status != 1) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(ObfuscationBaseline)->Name("bridge/obfuscation/baseline")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
