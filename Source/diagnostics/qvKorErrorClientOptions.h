// The machine-wide settings of the error-report engine, below the product silo's root in
// "\Quillon\Debug\ErrorClient": whether logical failures are recorded, where report files go,
// whether and which minidump is added, the program called back with each report file, and the key
// that scrambles the report files.
#pragma once

#include <windows.h>

#include <atlstr.h>

namespace qv {

class CErrorClientOptions {
 public:
  static constexpr int kScrambleKeyLength = 32;
  // The key every reader and writer of report files uses unless the setting names another.
  static constexpr char kDefaultScrambleKey[kScrambleKeyLength + 1] = "7fA3c9E1b04D6e8F2a5C7d9B1e3F6a08";
  static constexpr DWORD kDefaultMaxDumpsPerBucket = 10;

  CErrorClientOptions();
  virtual ~CErrorClientOptions() = default;
  CErrorClientOptions(const CErrorClientOptions&) = delete;
  CErrorClientOptions& operator=(const CErrorClientOptions&) = delete;

  void Reset();
  void Assign(const CErrorClientOptions& other);
  // True also without the key (the values of Reset stand); false without a silo root or after a
  // caught exception.
  bool Load();
  // The cap on report files in one bucket folder: 10 without the key or the value; E_UNEXPECTED
  // without a silo root.
  static HRESULT ReadMaxDumpsPerBucket(DWORD* out);
  // A text of 32 hexadecimal digits.
  static bool IsValidScrambleKey(const WCHAR* text);

  const char* GetScrambleKey() const { return m_scrambleKey; }

  CStringW m_productName;
  CStringW m_productVersion;
  CStringW m_directory;  // may hold path macros
  bool m_logLogicalFailures;
  bool m_dumpOnLogicalFailure;
  DWORD m_dumpType;
  bool m_callbackOnLogicalFailure;
  CStringW m_logicalFailureCallback;

 private:
  char m_scrambleKey[kScrambleKeyLength + 1];
};

}  // namespace qv
