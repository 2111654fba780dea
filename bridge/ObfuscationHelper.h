// Field values travel between the module and the extension only obfuscated: AES-256-EAX with key
// and nonce derived by PBKDF2-HMAC-SHA-256 from a password both sides share and a fresh salt per
// value. The text is the base64 form of salt, tag and ciphertext, broken into lines of 76.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <cstddef>

class ObfuscationHelper {
 public:
  // S_OK with the obfuscated text; E_INVALIDARG for a null or empty value; E_FAIL otherwise.
  // Allocation failures are not caught here.
  static HRESULT Obfuscate(const WCHAR* text, CStringW& out);
  // S_OK with the plaintext bytes up to their first zero byte; E_INVALIDARG for null; E_FAIL for
  // anything else, including a tag that does not match.
  static HRESULT Deobfuscate(const WCHAR* text, CStringA& out);
};

// The pieces the helper is made of. Buffers come from the C heap; free them with FreeFieldBuffer,
// which wipes them first.
namespace fieldvalue {

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kBlobHeaderSize = kSaltSize + kTagSize;
inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kPasswordLength = 49;
inline constexpr int kIterations = 1000;

// The blob salt | tag | ciphertext of n + 32 bytes, or null.
unsigned char* EncryptFieldValue(const unsigned char* plain, size_t n, size_t* outLength);
// The plaintext of length - 32 bytes, or null with *outLength 0.
unsigned char* DecryptFieldValue(const unsigned char* blob, size_t length, size_t* outLength);
bool DeriveFieldKey(const unsigned char salt[kSaltSize], unsigned char key[kKeySize],
                    unsigned char nonce[kNonceSize]);

struct Base64Lines {
  size_t lineLength;
  const char* breakText;
};
// Zero-terminated base64 with the break after every lineLength characters (also after the last
// one when the length is a multiple of it), or null.
char* Base64EncodeWithBreaks(const Base64Lines& lines, const unsigned char* data, size_t length);
// The decoded bytes (characters outside the alphabet are skipped), or null.
unsigned char* Base64DecodeText(const char* text, size_t* outLength);

void FreeFieldBuffer(void* buffer, size_t size);

// EAX over AES, the one seal and open that the field functions use.
bool EaxSeal(const unsigned char* key, size_t keyLength, const unsigned char* nonce, size_t nonceLength,
             const unsigned char* header, size_t headerLength, const unsigned char* plain, size_t length,
             unsigned char* cipher, unsigned char* tag, size_t tagLength);
bool EaxOpen(const unsigned char* key, size_t keyLength, const unsigned char* nonce, size_t nonceLength,
             const unsigned char* header, size_t headerLength, const unsigned char* cipher, size_t length,
             const unsigned char* tag, size_t tagLength, unsigned char* plain);

// The library's table slots of AES and SHA-256, registered once per process; -1 when unavailable.
int FieldCipherIndex();
int FieldHashIndex();

// The shared password: the silo's "Browser Framework\Chrome" value "FieldValuePassword", else the
// built-in default. False (traced without the value) when the setting is not 49 printable
// characters or cannot be read.
bool ReadFieldPassword(char out[kPasswordLength]);

// Test seam: where salts come from (null: the system's random source). The source fills the
// final 16 salt bytes and answers false to fail the draw.
using SaltSource = bool (*)(unsigned char salt[kSaltSize]);
void SetSaltSourceForTest(SaltSource source);

}  // namespace fieldvalue
