// Readers of version information: a module file's version resource, and the running Windows
// version.
#pragma once

#include <atlstr.h>
#include <windows.h>

namespace qv {

class CVersionInfoString {
 public:
  CVersionInfoString() = default;
  virtual ~CVersionInfoString() = default;
  const WCHAR* GetFieldName() const { return m_fieldName; }
  void SetFieldName(const WCHAR* name) { m_fieldName = name; }
  const CStringW& GetValue() const { return m_value; }
  CStringW& Value() { return m_value; }

 private:
  const WCHAR* m_fieldName = nullptr;
  CStringW m_value;
};

class CVersionInfo {
 public:
  enum Field {
    Comments,
    CompanyName,
    FileDescription,
    FileVersion,
    InternalName,
    LegalCopyright,
    LegalTrademarks,
    OriginalFilename,
    ProductName,
    ProductVersion,
    PrivateBuild,
    SpecialBuild,
    FIELD_COUNT
  };

  CVersionInfo();
  virtual ~CVersionInfo() = default;

  // Reads the version resource of `file`; null or empty stands for the host process's executable.
  BOOL Load(const WCHAR* file);

  const VS_FIXEDFILEINFO& GetFixedInfo() const { return m_fixed; }
  const CStringW& GetString(Field field) const { return m_strings[field].GetValue(); }
  const WCHAR* GetFieldName(Field field) const { return m_strings[field].GetFieldName(); }

  // "\StringFileInfo\<language><code page>\<field>" of a version block; FALSE when missing or empty.
  static BOOL QueryStringFileInfo(WORD language, WORD codePage, const WCHAR* field, const void* block, CStringW& out);

 private:
  void Reset();

  VS_FIXEDFILEINFO m_fixed;
  CVersionInfoString m_strings[FIELD_COUNT];
};

class CWindowsVersion {
 public:
  // Fills the process-wide version record once; a failed attempt is retried by the next call.
  static bool Load();
  static const RTL_OSVERSIONINFOEXW* Get();
  static bool IsVersionOrGreater(WORD major, WORD minor);
  static bool IsWindowsXP();
  static bool IsServer();
};

}  // namespace qv
