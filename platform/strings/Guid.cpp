// GUID text and random GUIDs.
#include <qvplatform/guid.h>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace {

// Converts GUIDs to and from their 38-character braced text and creates random ones. Both
// directions pass through a 16-byte array in text order, first printed byte first, so the shifts
// give the same text on any host byte order. Parsing runs FromString, ParseBraced, FromBytes;
// formatting runs ToBytes, then writes digits over a template at the offsets in kPairs.
constexpr int kGuidChars = 38;  // braces included, terminator not

// Offsets of each byte's pair of hex digits in "{00112233-4455-6677-8899-AABBCCDDEEFF}".
constexpr int kPairs[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};

// Returns 0 to 15, or -1 for a unit that is no hex digit; ParseBraced rejects on the negative
// value before it combines digits.
int HexValue(WCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ToBytes(const GUID& g, uint8_t bytes[16]) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(g.Data1 >> (24 - 8 * i));
  bytes[4] = static_cast<uint8_t>(g.Data2 >> 8);
  bytes[5] = static_cast<uint8_t>(g.Data2);
  bytes[6] = static_cast<uint8_t>(g.Data3 >> 8);
  bytes[7] = static_cast<uint8_t>(g.Data3);
  memcpy(bytes + 8, g.Data4, 8);
}

GUID FromBytes(const uint8_t bytes[16]) {
  GUID g;
  g.Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  memcpy(g.Data4, bytes + 8, 8);
  return g;
}

// Reads exactly the braced form; the text is read no further than its terminator.
bool ParseBraced(LPCOLESTR text, GUID* out) {
  for (int i = 0; i < kGuidChars; ++i) {
    const WCHAR c = text[i];
    if (c == 0) return false;
    const bool separator = i == 9 || i == 14 || i == 19 || i == 24;
    // Index 0 must be the opening brace, 37 the closing one, 9, 14, 19 and 24 dashes, and the rest
    // hex digits.
    if (i == 0 ? c != '{' : i == kGuidChars - 1 ? c != '}' : separator ? c != '-' : HexValue(c) < 0) return false;
  }
  if (text[kGuidChars] != 0) return false;
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<uint8_t>((HexValue(text[kPairs[i]]) << 4) | HexValue(text[kPairs[i] + 1]));
  *out = FromBytes(bytes);
  return true;
}

// Null text counts as success and gives the null GUID. Malformed text returns the caller's code
// and leaves *out unchanged.
HRESULT FromString(LPCOLESTR text, GUID* out, HRESULT malformed) {
  if (out == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *out = GUID_NULL_VALUE;
    return S_OK;
  }
  return ParseBraced(text, out) ? S_OK : malformed;
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  if (lpsz == nullptr || cchMax < kGuidChars + 1) return 0;
  static const char kTemplate[] = "{00000000-0000-0000-0000-000000000000}";
  uint8_t bytes[16];
  ToBytes(rguid, bytes);
  // The inclusive bound copies the terminator too.
  for (int i = 0; i <= kGuidChars; ++i) lpsz[i] = static_cast<WCHAR>(kTemplate[i]);
  for (int i = 0; i < 16; ++i) {
    lpsz[kPairs[i]] = static_cast<WCHAR>("0123456789ABCDEF"[bytes[i] >> 4]);
    lpsz[kPairs[i] + 1] = static_cast<WCHAR>("0123456789ABCDEF"[bytes[i] & 15]);
  }
  return kGuidChars + 1;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid) { return FromString(lpsz, lpiid, E_INVALIDARG); }

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) { return FromString(lpsz, pclsid, CO_E_CLASSSTRING); }

HRESULT WINAPI CoCreateGuid(GUID* pguid) {
  if (pguid == nullptr) return E_INVALIDARG;
  uint8_t bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from got until all 16 are filled.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return E_FAIL;
    }
    got += static_cast<size_t>(n);
  }
  // Byte 6 opens the third text group: 0xAB becomes 0x4B, so that group starts with 4.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  *pguid = FromBytes(bytes);
  return S_OK;
}

}  // extern "C"
