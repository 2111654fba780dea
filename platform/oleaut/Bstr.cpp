// BSTR: text with a 4-byte byte-length prefix and a terminating NUL; embedded NULs are kept.
#include <qvplatform/oleaut.h>

#include <cstdlib>
#include <cstring>

namespace {

// The length word sits right before the text; the block starts 8 bytes earlier so that the text
// is 8-byte aligned.
constexpr size_t BSTR_HEADER = 8;
constexpr UINT BSTR_MAX_BYTES = 0x7FFFFFF0u;

BSTR AllocBytes(const void* data, UINT bytes) {
  if (bytes > BSTR_MAX_BYTES) {
    return nullptr;
  }
  // Two NUL bytes after the data terminate it whether the length is even or odd.
  auto* block = static_cast<BYTE*>(std::malloc(BSTR_HEADER + bytes + sizeof(OLECHAR) + 1));
  if (block == nullptr) {
    return nullptr;
  }
  BYTE* text = block + BSTR_HEADER;
  std::memcpy(text - sizeof(UINT), &bytes, sizeof(UINT));
  if (data != nullptr) {
    std::memcpy(text, data, bytes);
  } else {
    std::memset(text, 0, bytes);
  }
  text[bytes] = 0;
  text[bytes + 1] = 0;
  text[bytes + 2] = 0;
  return reinterpret_cast<BSTR>(text);
}

size_t WideLength(const OLECHAR* psz) {
  size_t n = 0;
  while (psz[n] != 0) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) {
    return nullptr;
  }
  size_t len = WideLength(psz);
  if (len > BSTR_MAX_BYTES / sizeof(OLECHAR)) {
    return nullptr;
  }
  return AllocBytes(psz, static_cast<UINT>(len * sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  if (ui > BSTR_MAX_BYTES / sizeof(OLECHAR)) {
    return nullptr;
  }
  return AllocBytes(strIn, ui * static_cast<UINT>(sizeof(OLECHAR)));
}

BSTR WINAPI SysAllocStringByteLen(LPCSTR psz, UINT len) { return AllocBytes(psz, len); }

INT WINAPI SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
  if (pbstr == nullptr) {
    return FALSE;
  }
  // The source may be the old string itself: copy before freeing.
  BSTR fresh = SysAllocStringLen(psz, len);
  if (fresh == nullptr) {
    return FALSE;
  }
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return TRUE;
}

INT WINAPI SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (pbstr == nullptr) {
    return FALSE;
  }
  if (psz == nullptr) {
    SysFreeString(*pbstr);
    *pbstr = nullptr;
    return TRUE;
  }
  size_t len = WideLength(psz);
  if (len > BSTR_MAX_BYTES / sizeof(OLECHAR)) {
    return FALSE;
  }
  return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(len));
}

UINT WINAPI SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) {
    return 0;
  }
  UINT bytes;
  std::memcpy(&bytes, reinterpret_cast<BYTE*>(bstr) - sizeof(UINT), sizeof(UINT));
  return bytes;
}

UINT WINAPI SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

void WINAPI SysFreeString(BSTR bstrString) {
  if (bstrString != nullptr) {
    std::free(reinterpret_cast<BYTE*>(bstrString) - BSTR_HEADER);
  }
}

}  // extern "C"
