// A private installation for the product tests: drive C: in a temporary folder (on Windows the
// folder itself stands for it), a private registry with the silo, its path macros and object
// repository, the install folder with copies of the sibling modules, the trust list and the
// product files, and a private data folder.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>
#include <qvplatform/config.h>
#include <qvplatform/registry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvCreateObjectFromPath.h"
#include "qvInstanceFactory.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvModuleEntry.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvKorObjectRepository.h"
#include "qvKorResourceModuleLocatorBase.h"
#include "qvPathExpansion.h"
#include "qvSettingsManager.h"
#include "qvSiloInfo.h"
#include "qvWString.h"
#include "ProductSystem.h"
#include "../support/CheckedLoads.h"
#include "../support/TempFolder.h"

namespace producttest {

inline constexpr char SILO[] = "{5B1D2C3E-4F50-4617-8293-A4B5C6D7E8F9}";

inline qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }
inline qv::WString SiloRoot() { return TEXT("Software\\Korvane\\Isolation\\") + Wide(SILO); }

class CProductFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = testsupport::MakeTempFolder("qvprod");
    ASSERT_FALSE(m_root.empty());
    m_driveC = UseDriveC(m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::Root, m_root);
    qvp::SetConfigFolder(qvp::ConfigKey::DataDir, m_root + "/data");
    qvp::SetConfigFolder(qvp::ConfigKey::RegistryDir, ":memory:");
    qvp::ResetRegistry();
    qv::CSiloInfo::ResetForTest();
    qv::CPathExpansion::ResetForTest();
    qv::CResourceModuleLocatorBase::ResetForTest();
    qv::GetObjectRepository().ResetForTest();
    qv::CSiloInfo::SetModulePathForTest((Install() + TEXT("\\module.dll")).c_str());
    std::filesystem::create_directories(m_root + "/data");
    WriteFile("Program Files/Korvane/isolate.ini", std::string("[isolation]\r\nsilo=") + SILO + "\r\n");
    std::filesystem::permissions(m_root + "/Program Files/Korvane/isolate.ini",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const char* module : {"qvSet", "qvProduct", "qvVrTrst"}) CopyModuleIn(module);
    CopyIn(std::string(QV_BIN_DIR) + "/trust.lst", "Program Files/Korvane/bin/trust.lst");
    for (const char* file : {"stdres.dat", "wnBrand.loc", "features.json"})
      CopyIn(std::string(QV_PRODUCT_FILES_DIR) + "/" + file, "Program Files/Korvane/bin/" + std::string(file));
    // The English copies of the language-dependent modules.
    for (const char* file : {"wnBrand.loc", "zrUICtlr.loc"})
      CopyIn(std::string(QV_PRODUCT_FILES_DIR) + "/" + file, "Program Files/Korvane/bin/Lang/09/01/" + std::string(file));
    ASSERT_TRUE(UseUiLanguages(0x0409, 0x0409))
        << "the system's user-interface language is not English (United States)";

    m_silo = CreateKey(SiloRoot());
    HKEY map = CreateKey(SiloRoot() + TEXT("\\Quillon\\PathExpansionMap"));
    for (const WCHAR* name : {TEXT("QVROOTX64"), TEXT("INSTALLDIR64"), TEXT("INSTALLDIR"), TEXT("BRANDINGDIR")})
      SetString(map, name, Install());
    SetString(map, TEXT("MUIDIR"), Mui());
    SetString(map, TEXT("INSTALLCACHEDIR"), m_driveC + TEXT("\\ProgramData\\Korvane\\Cache\\QEL-Install"));
    SetString(map, TEXT("APPDATA"), m_driveC + TEXT("\\Users\\Tester\\AppData"));
    SetString(map, TEXT("SERVICEFILENAME"), TEXT("qvMachineSvc.exe"));
    RegCloseKey(map);
    HKEY objects = CreateKey(SiloRoot() + TEXT("\\OBJID"));
    for (const WCHAR* id :
         {TEXT("{CA8F610F-7F4C-4C40-B435-5A925875B2F9}"), TEXT("{26394572-A7A7-4B7C-AEE3-D4887A362675}"),
          TEXT("{6C1EFAC9-15D2-4718-BB99-1CFBB1C1FD0D}")}) {
      HKEY key = CreateKey(SiloRoot() + TEXT("\\OBJID\\") + id);
      SetString(key, TEXT("InProc64"), Install() + TEXT("\\qvProduct.dll"));
      RegCloseKey(key);
    }
    for (const WCHAR* id :
         {TEXT("{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}"), TEXT("{39AC6042-D137-4AA1-90BC-DC8AF1AEF700}"),
          TEXT("{A91C8C44-02B9-4B02-97B6-6196893C6F2B}")}) {
      HKEY key = CreateKey(SiloRoot() + TEXT("\\OBJID\\") + id);
      SetString(key, TEXT("InProc64"), Install() + TEXT("\\qvSet.dll"));
      RegCloseKey(key);
    }
    RegCloseKey(objects);
  }

  void TearDown() override {
    ForgetRepositoryObjects();
    if (m_silo != nullptr) RegCloseKey(m_silo);
    UseUiLanguages(0, 0);
    qv::CSiloInfo::SetModulePathForTest(nullptr);
    testsupport::RemoveTempFolder(m_root);
  }

  // The process's instance factory registers an object of the repository on its first creation,
  // and modules stay loaded for a while after their last use: the next test's installation would
  // find this one's. Drops those registrations and the verifier of this installation, and unloads
  // the modules that nothing uses now.
  void ForgetRepositoryObjects() {
    qv::IInstanceFactory* factory = qv::GetInstanceFactory();
    HKEY objects = nullptr;
    if (factory != nullptr && RegOpenKeyExW(HKEY_LOCAL_MACHINE, (SiloRoot() + TEXT("\\OBJID")).c_str(), 0,
                                            KEY_READ | KEY_WOW64_32KEY, &objects) == ERROR_SUCCESS) {
      WCHAR name[64];
      for (DWORD index = 0;; ++index) {
        DWORD length = 64;
        if (RegEnumKeyExW(objects, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        GUID id;
        if (FAILED(CLSIDFromString(name, &id))) continue;
        while (factory->IsRegisteredLocally(id) && qv::Succeeded(factory->Unregister(id))) {
        }
      }
      RegCloseKey(objects);
    }
    // Modules stay loaded for a while after their last use; this one is over.
    qv::SetHostTickSourceForTest(
        []() -> DWORD { return GetTickCount() + 2 * qv::CDllLifetimeMgrLocal::IDLE_UNLOAD_MS; });
    qv::GetDllLifetimeMgrLocal()->ForgetVerifierForTest();
    qv::GetObjectRepository().ResetForTest();
    qv::GetDllLifetimeMgrLocal()->UnloadUnusedModules(nullptr);
    qv::SetHostTickSourceForTest(nullptr);
  }

  static HKEY CreateKey(const qv::WString& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  static void SetString(HKEY key, const WCHAR* name, const qv::WString& value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  static void SetBinary(HKEY key, const WCHAR* name, const std::vector<BYTE>& bytes, DWORD type = REG_BINARY) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(std::filesystem::path(m_root + "/" + name).parent_path());
    std::ofstream(m_root + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
  }
  // The product library looks at features.json again at most every 50 ms of the system's tick
  // count, which moves in 16 ms steps on Windows: a wait measured on that count from before the
  // change outlasts the interval, where a bare sleep of the same length may not.
  static void WaitPastFeatureCheck(ULONGLONG since = GetTickCount64()) {
    while (GetTickCount64() - since < 70) Sleep(5);
  }
  // The wait runs from the end of the write: a look at the file while it was being written may
  // have kept the old one, for one more interval.
  void WriteFeatureFile(const std::string& bytes) const {
    WriteFile("Program Files/Korvane/bin/features.json", bytes);
    WaitPastFeatureCheck();
  }
  void CopyIn(const std::string& from, const std::string& to) const {
    std::filesystem::create_directories(std::filesystem::path(m_root + "/" + to).parent_path());
    std::filesystem::copy_file(from, m_root + "/" + to, std::filesystem::copy_options::overwrite_existing);
  }
  // A module of the build ("qvSet") copied into the install folder under its file name here.
  void CopyModuleIn(const char* module) const {
    CopyIn(std::string(QV_BIN_DIR) + "/" + ModuleFile(module), "Program Files/Korvane/bin/" + ModuleFile(module));
  }
  std::string InstallFile(const std::string& name) const { return m_root + "/Program Files/Korvane/bin/" + name; }
  // The install folder and the language folder as the code spells them.
  qv::WString Install() const { return m_driveC + TEXT("\\Program Files\\Korvane\\bin"); }
  qv::WString Mui() const { return Install() + TEXT("\\Lang"); }

  // The product settings, through the installed settings library.
  qv::CObjectPtr<qv::ISettingsManager> Settings() const {
    qv::CObjectPtr<qv::ISettingsManager> manager;
    EXPECT_EQ(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), manager.Receive()), qv::Result::Ok);
    return manager;
  }
  void SetDword(const WCHAR* path, const WCHAR* name, uint32_t value) const {
    qv::CObjectPtr<qv::ISettingsManager> manager = Settings();
    ASSERT_TRUE(manager);
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(path, key.Receive()), qv::Result::Ok);
    ASSERT_EQ(key->SetDWORD(name, value), qv::Result::Ok);
    ASSERT_EQ(manager->CommitKey(key), qv::Result::Ok);
  }
  void SetText(const WCHAR* path, const WCHAR* name, const WCHAR* value) const {
    qv::CObjectPtr<qv::ISettingsManager> manager = Settings();
    ASSERT_TRUE(manager);
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(path, key.Receive()), qv::Result::Ok);
    ASSERT_EQ(key->SetString(name, value), qv::Result::Ok);
    ASSERT_EQ(manager->CommitKey(key), qv::Result::Ok);
  }
  // The product key that the product-information object reads.
  void WriteProductKey(uint32_t productId, uint32_t nameId = 100, uint32_t iconId = 200) const {
    SetDword(TEXT("QEL\\Product"), TEXT("ProductID"), productId);
    SetText(TEXT("QEL\\Product"), TEXT("HelpFile"), (Install() + TEXT("\\Help.chm")).c_str());
    SetDword(TEXT("QEL\\Product"), TEXT("NameResID"), nameId);
    SetDword(TEXT("QEL\\Product"), TEXT("IconResID"), iconId);
  }

  std::string m_root;
  // What stands for drive C: in the code's paths: "C:" mapped onto m_root, or m_root itself.
  qv::WString m_driveC;
  HKEY m_silo = nullptr;
};

}  // namespace producttest
