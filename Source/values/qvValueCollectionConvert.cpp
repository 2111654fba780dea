/*
 * Reads an entry of a value collection into a string or memory buffer that is sized to fit, and
 * stores narrow text back. Each read asks the collection for the entry's size, makes the buffer
 * that large and then fetches the content in a separate call. Exceptions raised while a string is
 * read are caught and become a false result.
 */
#include "qvValueCollectionConvert.h"

#include <new>

#include "qvExceptionInfo.h"
#include "qvTrace.h"

namespace qv {
namespace {

enum : UINT {
  TRACE_NO_COLLECTION = 21250,
  TRACE_ALLOCATION,
  TRACE_READ,
};

bool HaveCollection(IValueCollection* collection) {
  if (collection == nullptr) {
    QV_TRACE_ERROR(TRACE_NO_COLLECTION, TEXT("no collection to read"));
    return false;
  }
  return true;
}

}  // namespace

bool GetStringValueA(IValueCollection* collection, uint64_t key, CStringA& out) {
  if (!HaveCollection(collection)) {
    return false;
  }
  CExceptionInfo info;
  bool ok = false;
  try {
    uint64_t size = collection->GetSize(key);
    if (collection->GetType(key) == ValueType::StringW) {
      // Converting needs the converted length, which can exceed the wide character count: ask
      // for the size the collection reports for the narrow form.
      size_t needed = 0;
      char probe = 0;
      // The result is ignored: one byte is normally too little, and the call is made for the size
      // it reports, 4 for a wide "abc". With AutoConvert off, needed stays 0.
      collection->GetStringA(key, &probe, 1, &needed);
      size = needed;
    }
    if (size > 0x7FFFFFFF) {
      AtlThrow(E_INVALIDARG);
    }
    int n = static_cast<int>(size);
    char* buffer = out.GetBufferSetLength(n);
    ok = collection->GetStringA(key, buffer, size_t(n));
    // The size included the terminator, so the string is cut back to its text: "abc" goes from 4
    // to 3. After a failed read the buffer is not scanned.
    out.ReleaseBufferSetLength(ok ? static_cast<int>(std::char_traits<char>::length(buffer)) : 0);
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    ok = false;
  }
  if (!ok) {
    out.Empty();
    QV_TRACE_ERROR(TRACE_READ, TEXT("key %I64u: no narrow text"), key);
  }
  return ok;
}

bool GetStringValueW(IValueCollection* collection, uint64_t key, CStringW& out) {
  if (!HaveCollection(collection)) {
    return false;
  }
  CExceptionInfo info;
  bool ok = false;
  try {
    uint64_t size = collection->GetSize(key);
    if (collection->GetType(key) == ValueType::StringA) {
      // Gives each narrow byte room for one wide unit: "abc" has size 4, which becomes 8 bytes, or
      // n = 4.
      size *= 2;
    }
    if (size / sizeof(WCHAR) > 0x7FFFFFFF) {
      AtlThrow(E_INVALIDARG);
    }
    int n = static_cast<int>(size / sizeof(WCHAR));
    WCHAR* buffer = out.GetBufferSetLength(n);
    ok = collection->GetStringW(key, buffer, size);
    // The length of the text in the buffer, whether or not the read succeeded.
    size_t used = std::char_traits<WCHAR>::length(buffer);
    // GetBufferSetLength put a terminator at n, which ends the scan there at the latest.
    out.ReleaseBufferSetLength(static_cast<int>(used < size_t(n) ? used : size_t(n)));
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    ok = false;
  }
  return ok;
}

bool SetStringValueA(IValueCollection* collection, uint64_t key, const CStringA& text) {
  // Passed as a bare pointer, so text after an embedded null character is not stored.
  return HaveCollection(collection) && collection->SetStringA(key, text.GetString());
}

bool GetBinaryValue(IValueCollection* collection, uint64_t key, CMemory& out) {
  if (!HaveCollection(collection)) {
    return false;
  }
  uint64_t size = collection->GetSize(key);
  // The first test matters where size_t is narrower than 64 bits. A null block is a failure just
  // when bytes were asked for.
  if (size > SIZE_MAX || (out.Allocate(static_cast<size_t>(size)) == nullptr && size != 0)) {
    QV_TRACE_ERROR(TRACE_ALLOCATION, TEXT("key %I64u: %I64u bytes could not be had"), key, size);
    return false;
  }
  return collection->GetBinary(key, out.GetData(), out.GetSize());
}

}  // namespace qv
