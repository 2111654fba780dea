#include "ObfuscationHelper.h"

#include <tomcrypt.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "qvExceptionInfo.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvTrace.h"

namespace fieldvalue {
namespace {

// The value the extension is built with; installations may set their own in the registry.
constexpr char kDefaultPassword[kPasswordLength + 1] = "eyS09EZxhlrLnq10KMp%JA1QKZz3O@P6Y3!~xh=EBR=EbUUF-";
// One derivation yields 48 bytes: the first 32 are the key, the last 16 the nonce.
constexpr size_t kDerivedSize = kKeySize + kNonceSize;
constexpr size_t kMaxPlainLength = 2147483615u;  // n + 32 fits a signed 32-bit length

// Loaded once per draw, so a change made during a draw affects only later ones.
std::atomic<SaltSource> g_saltSource{nullptr};

// A heap block that is wiped before it is freed.
class CWipedBlock {
 public:
  CWipedBlock() = default;
  // Takes ownership of a block from malloc. `size` must be its full size, since that is what gets
  // wiped. Null is allowed: a failed malloc can be wrapped first and tested with Get() afterwards.
  CWipedBlock(void* data, size_t size) : m_data(static_cast<unsigned char*>(data)), m_size(size) {}
  ~CWipedBlock() { FreeFieldBuffer(m_data, m_size); }
  // A copy would be a second owner and free the same block twice.
  CWipedBlock(const CWipedBlock&) = delete;
  CWipedBlock& operator=(const CWipedBlock&) = delete;
  unsigned char* Get() const { return m_data; }
  size_t Size() const { return m_size; }
  // `data` must not be the block already held, because that one is freed first.
  void Reset(void* data, size_t size) {
    FreeFieldBuffer(m_data, m_size);
    m_data = static_cast<unsigned char*>(data);
    m_size = size;
  }
  // Gives the block away unwiped; from here the receiver must free it with FreeFieldBuffer. Size()
  // is 0 afterwards, so a caller that needs the size keeps it beforehand.
  unsigned char* Release() {
    unsigned char* data = m_data;
    m_data = nullptr;
    m_size = 0;
    return data;
  }

 private:
  unsigned char* m_data = nullptr;
  size_t m_size = 0;
};

// Key material on the stack, wiped on every way out.
template <size_t N>
struct CWipedBytes {
  unsigned char bytes[N] = {};
  // SecureZeroMemory is not optimised away, while a plain memset on an object about to die may be.
  ~CWipedBytes() { SecureZeroMemory(bytes, N); }
};

// The library stops the process on a null buffer even when its length is 0.
const unsigned char* NonNull(const unsigned char* data) {
  static const unsigned char empty[1] = {};
  return data != nullptr ? data : empty;
}
// The counterpart for output: the scratch byte stands in for a null buffer. This holds only for
// length 0, when nothing is written through it.
unsigned char* NonNull(unsigned char* data, unsigned char (&scratch)[1]) { return data != nullptr ? data : scratch; }

// Characters in this range fit one byte, so the narrowing cast in ReadFieldPassword loses nothing.
bool IsPrintable(WCHAR c) { return c >= 0x20 && c <= 0x7E; }

bool DrawSystemSalt(unsigned char salt[kSaltSize]) {
  CWipedBytes<kSaltSize> raw;
  // Four draws of 4 bytes land at offsets 0, 4, 8 and 12. The salt size must stay a multiple of
  // sizeof(unsigned int), or the last copy would run past the end of `raw`.
  for (size_t i = 0; i < kSaltSize; i += sizeof(unsigned int)) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return false;
    std::memcpy(raw.bytes + i, &value, sizeof(value));
    SecureZeroMemory(&value, sizeof(value));
  }
  // The salt is the start of the digest of the drawn bytes, so it never shows them.
  hash_state state;
  CWipedBytes<32> digest;
  if (sha256_init(&state) != CRYPT_OK || sha256_process(&state, raw.bytes, kSaltSize) != CRYPT_OK ||
      sha256_done(&state, digest.bytes) != CRYPT_OK) {
    // The hash state can still hold the drawn bytes, so it is wiped on the failing path as well as
    // on the good one.
    SecureZeroMemory(&state, sizeof(state));
    return false;
  }
  SecureZeroMemory(&state, sizeof(state));
  std::memcpy(salt, digest.bytes, kSaltSize);
  return true;
}

bool DrawSalt(unsigned char salt[kSaltSize]) {
  SaltSource source = g_saltSource.load(std::memory_order_acquire);
  return source != nullptr ? source(salt) : DrawSystemSalt(salt);
}

// Wide text as UTF-8 (the extension's encoding) in a wiped block with a terminating zero byte;
// *length excludes the terminator.
bool ToUtf8(const WCHAR* text, CWipedBlock& out, size_t* length) {
  *length = 0;
  // With -1 the count includes the terminator: a text of the single letter U+00E9 needs 3 bytes,
  // and *length becomes 2. An empty text needs 1 byte and succeeds with *length 0, so callers test
  // the length themselves.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return false;
  void* data = std::malloc(static_cast<size_t>(needed));
  if (data == nullptr) throw std::bad_alloc();
  CWipedBlock block(data, static_cast<size_t>(needed));
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, reinterpret_cast<char*>(block.Get()), needed, nullptr, nullptr) !=
      needed) {
    return false;
  }
  *length = static_cast<size_t>(needed) - 1;
  out.Reset(block.Release(), static_cast<size_t>(needed));
  return true;
}

}  // namespace

// `size` must cover the whole used buffer, as anything beyond it is freed unwiped. Null is
// ignored, so failed results can be passed in directly.
void FreeFieldBuffer(void* buffer, size_t size) {
  if (buffer == nullptr) return;
  SecureZeroMemory(buffer, size);
  std::free(buffer);
}

int FieldCipherIndex() {
  // The initialiser of a local static runs once even when threads arrive together. A result of -1
  // is kept too: there is no second attempt.
  static const int index = [] {
    register_cipher(&aes_desc);
    return find_cipher("aes");
  }();
  return index;
}

int FieldHashIndex() {
  static const int index = [] {
    register_hash(&sha256_desc);
    return find_hash("sha256");
  }();
  return index;
}

void SetSaltSourceForTest(SaltSource source) { g_saltSource.store(source, std::memory_order_release); }

bool ReadFieldPassword(char out[kPasswordLength]) {
  // The default goes in first, so the returns for a missing registry root, key or value already
  // have their result.
  std::memcpy(out, kDefaultPassword, kPasswordLength);
  const WCHAR* root = qv::CSiloInfo::GetRegistryRoot();
  if (root == nullptr) return true;
  CStringW path(root);
  path += TEXT("\\Browser Framework\\Chrome");
  qv::CRegistry key;
  if (!key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | qv::CSiloInfo::GetRegistryView())) {
    // A missing key means that nothing is configured. Any other error makes the call fail instead
    // of falling back to the default.
    if (key.GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    QV_TRACE_ERROR(1, TEXT("cannot open the field-value settings: %d"), static_cast<int>(key.GetLastError()));
    return false;
  }
  // Room for 57 characters, so a setting slightly too long can still be read and then refused for
  // its length.
  WCHAR value[kPasswordLength + 8] = {};
  DWORD size = sizeof(value);
  const BOOL read = key.QueryStringValue(TEXT("FieldValuePassword"), value, &size);
  const LONG error = key.GetLastError();
  bool ok = false;
  if (!read) {
    ok = error == ERROR_FILE_NOT_FOUND;  // not set: the default serves
    if (!ok) QV_TRACE_ERROR(2, TEXT("the field-value password cannot be read: %d"), static_cast<int>(error));
  } else if (size != (kPasswordLength + 1) * sizeof(WCHAR) || value[kPasswordLength] != 0) {
    QV_TRACE_ERROR(3, TEXT("the field-value password setting does not have %d characters"),
                   static_cast<int>(kPasswordLength));
  } else {
    ok = true;
    for (size_t i = 0; i < kPasswordLength; ++i) {
      if (!IsPrintable(value[i])) {
        ok = false;
        QV_TRACE_ERROR(4, TEXT("the field-value password setting holds a character that is not printable"));
        break;
      }
      out[i] = static_cast<char>(value[i]);
    }
  }
  SecureZeroMemory(value, sizeof(value));
  // A bad character at index 10 leaves ten characters of the setting followed by the rest of the
  // default; this clears such a mixture.
  if (!ok) SecureZeroMemory(out, kPasswordLength);
  return ok;
}

// The same salt and password give the same key and nonce, which is how DecryptFieldValue gets them
// back. A repeated salt would therefore repeat the nonce under the same key, so each value needs a
// fresh one. Both outputs are written only on success.
bool DeriveFieldKey(const unsigned char salt[kSaltSize], unsigned char key[kKeySize],
                    unsigned char nonce[kNonceSize]) {
  const int hash = FieldHashIndex();
  if (hash < 0) {
    QV_TRACE_ERROR(5, TEXT("SHA-256 is not available"));
    return false;
  }
  CWipedBytes<kPasswordLength> password;
  if (!ReadFieldPassword(reinterpret_cast<char*>(password.bytes))) return false;
  CWipedBytes<kDerivedSize> derived;
  // Goes in as the capacity of `derived` and comes back as the number of bytes produced.
  unsigned long derivedLength = kDerivedSize;
  const int result = pkcs_5_alg2(password.bytes, kPasswordLength, salt, kSaltSize, kIterations, hash,
                                 derived.bytes, &derivedLength);
  if (result != CRYPT_OK || derivedLength != kDerivedSize) {
    QV_TRACE_ERROR(6, TEXT("key derivation failed: %hs"), error_to_string(result));
    return false;
  }
  std::memcpy(key, derived.bytes, kKeySize);
  std::memcpy(nonce, derived.bytes + kKeySize, kNonceSize);
  return true;
}

// The cipher buffer must hold `length` bytes, the same as the plaintext, and may be null only when
// that is 0. After false, the outputs may be partly written and must be dropped, as
// EncryptFieldValue does with its whole blob.
bool EaxSeal(const unsigned char* key, size_t keyLength, const unsigned char* nonce, size_t nonceLength,
             const unsigned char* header, size_t headerLength, const unsigned char* plain, size_t length,
             unsigned char* cipher, unsigned char* tag, size_t tagLength) {
  const int aes = FieldCipherIndex();
  if (aes < 0) return false;
  if (key == nullptr || tag == nullptr) return false;
  unsigned long producedTag = tagLength;
  unsigned char scratch[1];
  const int result = eax_encrypt_authenticate_memory(aes, key, keyLength, NonNull(nonce), nonceLength, NonNull(header),
                                                     headerLength, NonNull(plain), length, NonNull(cipher, scratch),
                                                     tag, &producedTag);
  // The library can succeed with a shorter tag than asked for: AES has 16-byte blocks, so a
  // tagLength of 20 yields 16 and is refused here.
  if (result != CRYPT_OK || producedTag != tagLength) {
    QV_TRACE_ERROR(7, TEXT("encryption failed: %hs"), error_to_string(result));
    return false;
  }
  return true;
}

bool EaxOpen(const unsigned char* key, size_t keyLength, const unsigned char* nonce, size_t nonceLength,
             const unsigned char* header, size_t headerLength, const unsigned char* cipher, size_t length,
             const unsigned char* tag, size_t tagLength, unsigned char* plain) {
  const int aes = FieldCipherIndex();
  if (aes < 0) return false;
  // The library takes the tag as writable although it only reads it.
  unsigned char tagCopy[MAXBLOCKSIZE];
  // The limit on tagLength keeps the copy below within tagCopy.
  if (key == nullptr || tag == nullptr || tagLength > sizeof(tagCopy)) return false;
  std::memcpy(tagCopy, tag, tagLength);
  int status = 0;
  unsigned char scratch[1];
  const int result = eax_decrypt_verify_memory(aes, key, keyLength, NonNull(nonce), nonceLength, NonNull(header), headerLength,
                                               NonNull(cipher), length, NonNull(plain, scratch), tagCopy, tagLength,
                                               &status);
  // The result tells whether the call ran, the status whether the tag matched: a wrong tag gives
  // CRYPT_OK with status 0. By then the decrypted bytes are already in `plain`, so they are wiped
  // before the caller can use them.
  if (result != CRYPT_OK || status != 1) {
    if (plain != nullptr) SecureZeroMemory(plain, length);
    return false;
  }
  return true;
}

unsigned char* EncryptFieldValue(const unsigned char* plain, size_t n, size_t* outLength) {
  if (outLength == nullptr) return nullptr;
  *outLength = 0;
  if (plain == nullptr || n == 0 || n > kMaxPlainLength) return nullptr;
  if (FieldCipherIndex() < 0) {
    QV_TRACE_ERROR(8, TEXT("AES is not available"));
    return nullptr;
  }
  // The salt lies at offset 0, the tag at 16 and the ciphertext at 32; 6 plain bytes make a blob
  // of 38.
  const size_t size = n + kBlobHeaderSize;
  CWipedBlock blob(std::malloc(size), size);
  if (blob.Get() == nullptr) return nullptr;
  // Drawn straight into the front of the blob, where it stays readable: the other side needs it
  // before it can decrypt anything.
  if (!DrawSalt(blob.Get())) {
    QV_TRACE_ERROR(9, TEXT("no salt could be drawn from the random source"));
    return nullptr;
  }
  CWipedBytes<kKeySize> key;
  CWipedBytes<kNonceSize> nonce;
  if (!DeriveFieldKey(blob.Get(), key.bytes, nonce.bytes)) return nullptr;
  if (!EaxSeal(key.bytes, kKeySize, nonce.bytes, kNonceSize, nullptr, 0, plain, n, blob.Get() + kBlobHeaderSize,
               blob.Get() + kSaltSize, kTagSize)) {
    return nullptr;
  }
  *outLength = size;
  return blob.Release();
}

unsigned char* DecryptFieldValue(const unsigned char* blob, size_t length, size_t* outLength) {
  if (outLength == nullptr) return nullptr;
  *outLength = 0;
  // Exactly 32 bytes are refused as well, being salt and tag with no ciphertext. The plaintext
  // length below is thus at least 1.
  if (blob == nullptr || length <= kBlobHeaderSize) return nullptr;
  if (FieldCipherIndex() < 0) {
    QV_TRACE_ERROR(10, TEXT("AES is not available"));
    return nullptr;
  }
  CWipedBytes<kKeySize> key;
  CWipedBytes<kNonceSize> nonce;
  if (!DeriveFieldKey(blob, key.bytes, nonce.bytes)) return nullptr;
  const size_t plainLength = length - kBlobHeaderSize;
  CWipedBlock plain(std::malloc(plainLength), plainLength);
  if (plain.Get() == nullptr) return nullptr;
  if (!EaxOpen(key.bytes, kKeySize, nonce.bytes, kNonceSize, nullptr, 0, blob + kBlobHeaderSize, plainLength,
               blob + kSaltSize, kTagSize, plain.Get())) {
    QV_TRACE_ERROR(11, TEXT("a field value does not authenticate"));
    return nullptr;
  }
  *outLength = plainLength;
  return plain.Release();
}

char* Base64EncodeWithBreaks(const Base64Lines& lines, const unsigned char* data, size_t length) {
  if (data == nullptr || length == 0 || length > std::numeric_limits<unsigned long>::max() / 2) return nullptr;
  // Short line lengths are raised to 16, and a break text of six or more characters is cut to its
  // first two.
  const size_t lineLength = lines.lineLength < 16 ? 16 : lines.lineLength;
  const char* breakText = lines.breakText != nullptr ? lines.breakText : "";
  size_t breakLength = std::strlen(breakText);
  if (breakLength >= 6) breakLength = 2;
  const size_t encodedLength = 4 * ((length + 2) / 3);
  // At least as many breaks as the loop writes. 56 bytes encode to 76 characters; with lines of 76
  // that gives 77 / 76 = 1 break, and with a two-character break the size is 76 + 1 + 2 + 1 = 80,
  // of which 79 are used.
  const size_t breaks = (encodedLength + 1) / lineLength;
  // Tested by division before the size is computed, so that the product and sum below cannot wrap
  // around. The divisor 1 replaces an empty break's 0.
  if (breaks > (std::numeric_limits<size_t>::max() - encodedLength - 2) / (breakLength == 0 ? 1 : breakLength)) {
    return nullptr;
  }
  const size_t size = encodedLength + 1 + breaks * breakLength + 1;
  // base64_encode writes a terminating zero and wants room for it, but leaves it out of the count
  // it returns.
  CWipedBlock encoded(std::malloc(encodedLength + 1), encodedLength + 1);
  if (encoded.Get() == nullptr) return nullptr;
  unsigned long produced = encodedLength + 1;
  if (base64_encode(data, length, encoded.Get(), &produced) != CRYPT_OK || produced != encodedLength) return nullptr;
  char* text = static_cast<char*>(std::malloc(size));
  if (text == nullptr) return nullptr;
  size_t at = 0;
  for (size_t i = 0; i < encodedLength; ++i) {
    text[at++] = static_cast<char>(encoded.Get()[i]);
    if ((i + 1) % lineLength == 0) {
      std::memcpy(text + at, breakText, breakLength);
      at += breakLength;
    }
  }
  text[at] = 0;
  return text;
}

unsigned char* Base64DecodeText(const char* text, size_t* outLength) {
  if (outLength == nullptr) return nullptr;
  *outLength = 0;
  if (text == nullptr) return nullptr;
  const size_t textLength = std::strlen(text);
  if (textLength > 0xFFFFFFFFu) return nullptr;
  // Three bytes for each full four characters. Line breaks count as characters here, so for padded
  // text this is enough: "QUJD" plus a two-character break gives 6 / 4 * 3 = 3. Fewer than four
  // characters give 0 and are refused.
  const size_t size = textLength / 4 * 3;
  if (size > 0x7FFFFFFFu || size == 0) return nullptr;
  CWipedBlock decoded(std::malloc(size), size);
  if (decoded.Get() == nullptr) return nullptr;
  unsigned long produced = size;
  if (base64_decode(reinterpret_cast<const unsigned char*>(text), textLength, decoded.Get(), &produced) != CRYPT_OK) {
    return nullptr;
  }
  *outLength = produced;
  return decoded.Release();
}

}  // namespace fieldvalue

using namespace fieldvalue;

HRESULT ObfuscationHelper::Obfuscate(const WCHAR* text, CStringW& out) {
  if (text == nullptr) {
    QV_TRACE_ERROR(20, TEXT("no value to obfuscate"));
    return E_INVALIDARG;
  }
  CWipedBlock plain;
  size_t plainLength = 0;
  if (!ToUtf8(text, plain, &plainLength) || plainLength == 0) {
    QV_TRACE_ERROR(21, TEXT("an empty value is not obfuscated"));
    return E_INVALIDARG;
  }
  size_t blobLength = 0;
  CWipedBlock blob;
  unsigned char* sealed = EncryptFieldValue(plain.Get(), plainLength + 1, &blobLength);
  // A separate statement, so blobLength is read only after the call has set it.
  blob.Reset(sealed, blobLength);
  if (blob.Get() == nullptr) {
    QV_TRACE_ERROR(22, TEXT("a field value could not be encrypted"));
    return E_FAIL;
  }
  char* encoded = Base64EncodeWithBreaks({76, "\r\n"}, blob.Get(), blob.Size());
  if (encoded == nullptr) {
    QV_TRACE_ERROR(23, TEXT("a field value could not be encoded"));
    return E_FAIL;
  }
  // Takes over the encoded text, so it is wiped and freed on each return below, and also if the
  // wide copy throws.
  CWipedBlock encodedBlock(encoded, std::strlen(encoded) + 1);
  CStringW wide(encoded);  // base64 is ASCII
  if (wide.IsEmpty()) {
    QV_TRACE_ERROR(24, TEXT("an obfuscated value came out empty"));
    return E_FAIL;
  }
  out = wide;
  return S_OK;
}

HRESULT ObfuscationHelper::Deobfuscate(const WCHAR* text, CStringA& out) {
  if (text == nullptr) {
    QV_TRACE_ERROR(30, TEXT("no text to deobfuscate"));
    return E_INVALIDARG;
  }
  qv::CExceptionInfo info;
  try {
    CWipedBlock narrow;
    size_t narrowLength = 0;
    if (!ToUtf8(text, narrow, &narrowLength) || narrowLength == 0) {
      QV_TRACE_ERROR(31, TEXT("an empty text is not deobfuscated"));
      return E_FAIL;
    }
    size_t decodedLength = 0;
    unsigned char* decoded = Base64DecodeText(reinterpret_cast<const char*>(narrow.Get()), &decodedLength);
    if (decoded == nullptr) {
      QV_TRACE_ERROR(32, TEXT("an obfuscated text is not base64"));
      return E_FAIL;
    }
    CWipedBlock blob(decoded, decodedLength);
    size_t plainLength = 0;
    // A decoded text of 32 bytes or less has no ciphertext and takes the same failure path as one
    // that does not open.
    unsigned char* opened =
        decodedLength > kBlobHeaderSize ? DecryptFieldValue(blob.Get(), blob.Size(), &plainLength) : nullptr;
    if (opened == nullptr || plainLength == 0) {
      FreeFieldBuffer(opened, plainLength);
      QV_TRACE_ERROR(33, TEXT("an obfuscated text holds no value"));
      return E_FAIL;
    }
    CWipedBlock plain(opened, plainLength);
    const void* zero = std::memchr(plain.Get(), 0, plainLength);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - plain.Get())
                                          : plainLength;
    if (length == 0) {
      QV_TRACE_ERROR(34, TEXT("an obfuscated text holds an empty value"));
      return E_FAIL;
    }
    out.SetString(reinterpret_cast<const char*>(plain.Get()), static_cast<int>(length));
    return S_OK;
  }
  // Each path inside the try block returns, so the lines below run only after an exception.
  QV_CATCH_COMMON(info)
  QV_TRACE_ERROR(35, TEXT("ObfuscationHelper: %s"), info.Format());
  return E_FAIL;
}
