/*
 * Reads the error-report settings from one registry key into an object that can be reset, loaded
 * and copied. Load and ReadMaxDumpsPerBucket share one helper to open the key, and both treat a
 * missing key as a normal state with defaults but a missing root as an error. The report cap is
 * not a field: it is read from the registry at each call, while the other settings keep the values
 * of the last Load.
 */
#include "qvKorErrorClientOptions.h"

#include "qvExceptionInfo.h"
#include "qvRegistry.h"
#include "qvSiloInfo.h"
#include "qvTrace.h"

#include <cstring>

namespace qv {

namespace {

// Both failures return false, and noRoot tells them apart: true when there is no root to build a
// path from, false when the key itself could not be opened.
bool OpenErrorClientKey(CRegistry& key, bool* noRoot) {
  *noRoot = false;
  const WCHAR* root = CSiloInfo::GetRegistryRoot();
  if (root == nullptr || root[0] == 0) {
    *noRoot = true;
    return false;
  }
  CStringW path;
  path.Format(TEXT("%s\\Quillon\\Debug\\ErrorClient"), root);
  return key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ | CSiloInfo::GetRegistryView()) != FALSE;
}

// The fallback is placed in the variable before the query, so it survives when the value is
// missing. Any non-zero number counts as true.
bool ReadBool(CRegistry& key, const WCHAR* name, DWORD fallback) {
  DWORD value = fallback;
  key.QueryValue(name, &value);
  return value != 0;
}

}  // namespace

CErrorClientOptions::CErrorClientOptions() { Reset(); }

void CErrorClientOptions::Reset() {
  m_productName.Empty();
  m_productVersion.Empty();
  m_directory.Empty();
  m_logicalFailureCallback.Empty();
  m_logLogicalFailures = false;
  m_dumpOnLogicalFailure = false;
  m_callbackOnLogicalFailure = false;
  m_dumpType = 0;
  // Copies 33 bytes, the 32 characters and the terminator. Load relies on that terminator, as it
  // replaces only the characters.
  std::memcpy(m_scrambleKey, kDefaultScrambleKey, sizeof(m_scrambleKey));
}

// The class has no copy assignment, so a field added later must be added here too, or copies will
// silently lack it.
void CErrorClientOptions::Assign(const CErrorClientOptions& other) {
  if (&other == this) return;
  m_productName = other.m_productName;
  m_productVersion = other.m_productVersion;
  m_directory = other.m_directory;
  m_logLogicalFailures = other.m_logLogicalFailures;
  m_dumpOnLogicalFailure = other.m_dumpOnLogicalFailure;
  m_dumpType = other.m_dumpType;
  m_callbackOnLogicalFailure = other.m_callbackOnLogicalFailure;
  m_logicalFailureCallback = other.m_logicalFailureCallback;
  std::memcpy(m_scrambleKey, other.m_scrambleKey, sizeof(m_scrambleKey));
}

// Text that is too short fails inside the loop at its terminator, before anything behind it is
// read: with 31 digits, index 31 holds 0 and is refused. With 33 digits the loop passes, but index
// 32 is not 0.
bool CErrorClientOptions::IsValidScrambleKey(const WCHAR* text) {
  if (text == nullptr) return false;
  for (int i = 0; i < kScrambleKeyLength; ++i) {
    const WCHAR c = text[i];
    if (!((c >= TEXT('0') && c <= TEXT('9')) || (c >= TEXT('a') && c <= TEXT('f')) ||
          (c >= TEXT('A') && c <= TEXT('F'))))
      return false;
  }
  return text[kScrambleKeyLength] == 0;
}

bool CErrorClientOptions::Load() {
  CExceptionInfo info;
  try {
    // Clears the results of an earlier load, so that values since removed from the registry do not
    // linger.
    Reset();
    CRegistry key;
    bool noRoot = false;
    if (!OpenErrorClientKey(key, &noRoot)) {
      if (noRoot) {
        QV_TRACE_ERROR(1, TEXT("no product registry root, so no error-client options"));
        return false;
      }
      return true;
    }
    key.QueryStringValue(TEXT("ProductName"), m_productName);
    key.QueryStringValue(TEXT("ProductVersion"), m_productVersion);
    key.QueryStringValue(TEXT("Directory"), m_directory);
    key.QueryStringValue(TEXT("LogicalFailureCallback"), m_logicalFailureCallback);
    key.QueryValue(TEXT("DumpType"), &m_dumpType);
    m_callbackOnLogicalFailure = ReadBool(key, TEXT("CallbackOnLogicalFailure"), 0);
    m_dumpOnLogicalFailure = ReadBool(key, TEXT("DumpOnLogicalFailure"), 0);
    // The fallback differs from Reset: with no key at all, logging stays off, but a key that lacks
    // this value turns it on.
    m_logLogicalFailures = ReadBool(key, TEXT("LogLogicalFailures"), 1);
    CStringW scrambleKey;
    if (key.QueryStringValue(TEXT("ReportScrambleKey"), scrambleKey)) {
      if (IsValidScrambleKey(scrambleKey)) {
        // The narrowing cast loses nothing, because the check has just limited the text to ASCII
        // digits and letters.
        for (int i = 0; i < kScrambleKeyLength; ++i) m_scrambleKey[i] = static_cast<char>(scrambleKey[i]);
      } else {
        QV_TRACE_WARNING(2, TEXT("the report scrambling key is not 32 hexadecimal digits; the default stands"));
      }
    }
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

// The output gets its default before anything can fail, so it holds a usable number on each
// return. It must not be null. A stored 0 is passed on as 0.
HRESULT CErrorClientOptions::ReadMaxDumpsPerBucket(DWORD* out) {
  *out = kDefaultMaxDumpsPerBucket;
  CRegistry key;
  bool noRoot = false;
  if (!OpenErrorClientKey(key, &noRoot)) {
    if (noRoot) {
      QV_TRACE_ERROR(3, TEXT("no product registry root, so no report cap"));
      return E_UNEXPECTED;
    }
    return S_OK;
  }
  key.QueryValue(TEXT("MaxDumpsPerBucket"), out);
  return S_OK;
}

}  // namespace qv
