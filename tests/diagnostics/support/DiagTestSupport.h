// A product silo with an in-memory registry for the diagnostics tests, and helpers that write the
// debug and error-client settings below the silo's root.
#pragma once

#include "SiloTestSupport.h"
#include "qvRegistry.h"

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include "qvWString.h"

class CDiagFixture : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
  }

 public:
  static qv::WString Root() { return TEXT("Software\\Korvane\\Isolation\\") + SiloWide(); }
  // A key below the silo root + "\Quillon\Debug", created when missing.
  static bool OpenKey(qv::CRegistry& key, const qv::WString& below) {
    qv::WString path = Root() + TEXT("\\Quillon\\Debug");
    if (!below.empty()) path += TEXT("\\") + below;
    return key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_ALL_ACCESS | KEY_WOW64_32KEY, TRUE) != FALSE;
  }
  static void SetDword(const qv::WString& below, const WCHAR* name, DWORD value) {
    qv::CRegistry key;
    ASSERT_TRUE(OpenKey(key, below));
    ASSERT_TRUE(key.SetDWORDValue(name, value));
  }
  static void SetDwords(const qv::WString& below, std::initializer_list<std::pair<const WCHAR*, DWORD>> values) {
    for (const auto& [name, value] : values) SetDword(below, name, value);
  }
  static void SetString(const qv::WString& below, const WCHAR* name, const qv::WString& value) {
    qv::CRegistry key;
    ASSERT_TRUE(OpenKey(key, below));
    ASSERT_TRUE(key.SetStringValue(name, value.c_str()));
  }
  static std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The UTF-16LE bytes of ASCII text, without a byte-order mark.
  static std::string Utf16Bytes(const qv::WString& text) {
    std::string out;
    for (WCHAR c : text) out += static_cast<char>(c & 0xFF), out += static_cast<char>(c >> 8);
    return out;
  }
};
