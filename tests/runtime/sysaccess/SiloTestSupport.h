// A drive C: in a temporary folder, an in-memory registry and a module path below it, for the
// silo settings and path expansion.
#pragma once

#include "SiloFolders.h"
#include "SysAccessTestSupport.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"

#include "qvWString.h"

#if defined(_WIN32)
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace qvtest {

// Whether users other than the owner may write the file: an access list granting everyone all
// access on Windows (a new file there is its owner's to write); mode 0666 or 0600 where the
// platform layer reads the file's access list from its mode bits.
#if defined(_WIN32)
inline bool LetOthersWrite(const std::string& path, bool othersMayWrite) {
  if (!othersMayWrite) return true;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(TEXT("D:(A;;FA;;;WD)"), SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return false;
  const std::wstring wide(path.begin(), path.end());
  const bool done = SetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION, descriptor) != FALSE;
  LocalFree(descriptor);
  return done;
}
#else
inline bool LetOthersWrite(const std::string& path, bool othersMayWrite) {
  return chmod(path.c_str(), othersMayWrite ? 0666 : 0600) == 0;
}
#endif

}  // namespace qvtest

inline constexpr char kSilo[] = "{0A1B2C3D-4E5F-6a7b-8c9d-0e1f2a3b4c5d}";

class CSiloFixture : public CTempFolder {
 protected:
  void SetUp() override {
    CTempFolder::SetUp();
    qvtest::UseSiloFolders(m_folder);
  }
  void TearDown() override {
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    qv::CSiloInfo::ResetForTest();
    qv::CPathExpansion::ResetForTest();
    qvp::ResetRegistry();
    CTempFolder::TearDown();
  }
  // isolate.ini in a folder below drive C:, which only its owner may write unless told.
  void WriteIni(const std::string& folder, const std::string& bytes, bool othersMayWrite = false) {
    Write(folder + "/isolate.ini", bytes);
    ASSERT_TRUE(qvtest::LetOthersWrite(m_folder + "/" + folder + "/isolate.ini", othersMayWrite));
  }
  static std::string Ini(const std::string& silo, const std::string& extra = "") {
    return "[isolation]\r\nsilo=" + silo + "\r\n" + extra;
  }
  static qv::WString SiloWide() { return Wide(kSilo); }
  // A path on the silo's drive: Drive(TEXT("\\Program Files")).
  static qv::WString Drive(const qv::WString& below = {}) { return qvtest::Drive() + below; }
};
