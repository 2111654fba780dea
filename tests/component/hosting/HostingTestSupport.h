// An install folder for the hosting tests: a product silo on a private drive C:, an in-memory
// registry whose path-expansion map names the install folder, and the fixture modules' paths.
// Modules that a host still knows stay loaded for the rest of the process, by design: the tests
// expect a process of their own each, as CTest runs them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FixtureIds.h"
#include "SiloTestSupport.h"
#include "qvKorDllLifetimeMgrLocal.h"
#include "qvKorObjectRepository.h"
#include "qvTrustVerifier.h"
#include "qvWString.h"

namespace hosting {

inline qv::WString Wide(const std::string& text) { return qv::WString(text.begin(), text.end()); }

// A path as the system spells a full one: the build's paths are POSIX paths, which the platform
// layer takes as they are; on Windows they lie on the current drive and get its letter.
#if defined(_WIN32)
inline qv::WString FullPath(const std::string& path) {
  const qv::WString relative = Wide(path);
  WCHAR full[MAX_PATH] = {};
  const DWORD length = GetFullPathNameW(relative.c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? qv::WString(full, length) : relative;
}
#else
inline qv::WString FullPath(const std::string& path) { return Wide(path); }
#endif

// A fixture module by name ("qvFixtureA", "other/qvFixtureA"); QV_MODULE_SUFFIX is the built
// modules' ending (".so", ".dll").
inline qv::WString ModulePath(const std::string& name) {
  return FullPath(std::string(QV_HOSTING_MODULES) + "/" + name + QV_MODULE_SUFFIX);
}
inline std::string FakeVerifierFolder() { return std::string(QV_HOSTING_MODULES) + "/fakeverifier"; }

// Another name for a module file: a symbolic link, or on Windows, where making one takes a
// privilege, a hard link. Either way the loader knows it as the file it names.
inline void LinkModule(const std::string& target, const std::string& link) {
#if defined(_WIN32)
  std::filesystem::create_hard_link(target, link);
#else
  std::filesystem::create_symlink(target, link);
#endif
}

inline bool IsLoaded(const qv::WString& path) { return GetModuleHandleW(path.c_str()) != nullptr; }

template <class T>
T Export(HMODULE module, const char* name) {
  return reinterpret_cast<T>(GetProcAddress(module, name));
}

// A clock the module host reads instead of the system's.
inline DWORD g_tick = 1000;
inline DWORD TestTick() { return g_tick; }
inline DWORD FarFuture() { return g_tick + 0x7FFFFFFFu; }
inline DWORD FarFutureOfSystem() { return GetTickCount() + 0x7FFFFFFFu; }

class CInstallFixture : public CSiloFixture {
 protected:
  void SetUp() override {
    CSiloFixture::SetUp();
    WriteIni("Program Files/Korvane", Ini(kSilo));
    qv::WString root = TEXT("Software\\Korvane\\Isolation\\") + SiloWide();
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + TEXT("\\Quillon\\PathExpansionMap")).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &m_map, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (root + TEXT("\\OBJID")).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &m_objects, nullptr),
              ERROR_SUCCESS);
    SetString(m_map, TEXT("INSTALLDIR64"), TEXT("C:\\Program Files\\Korvane"));
  }
  void TearDown() override {
    // What this test left idle in the process-wide host goes, so the next test starts clean.
    // Idle marks come from the test clock or the system's; a sweep far ahead of each frees them.
    for (DWORD (*ahead)() : {&FarFuture, &FarFutureOfSystem}) {
      qv::SetHostTickSourceForTest(ahead);
      qv::GetDllLifetimeMgrLocal()->UnloadUnusedModules(nullptr);
    }
    qv::SetHostTickSourceForTest(nullptr);
    qv::GetObjectRepository().ResetForTest();
    if (m_verifier != nullptr) {
      Export<fixture::SetAnswersFn>(m_verifier, "SetAnswers")(qv::TRUST_TRUSTED, qv::TRUST_TRUSTED);
      FreeLibrary(m_verifier);
    }
    RegCloseKey(m_objects);
    RegCloseKey(m_map);
    CSiloFixture::TearDown();
  }

  static void SetString(HKEY key, const WCHAR* name, const qv::WString& value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
  }
  void SetInstallDir(const std::string& folder) { SetString(m_map, TEXT("QVROOTX64"), Wide(folder)); }

  // The install folder holds the stand-in verifier, answering as told.
  void UseFakeVerifier(uint32_t ready, uint32_t verify) {
    SetInstallDir(FakeVerifierFolder());
    if (m_verifier == nullptr) {
      m_verifier = LoadLibraryExW(Wide(FakeVerifierFolder() + "/qvVrTrst" QV_MODULE_SUFFIX).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
      ASSERT_NE(m_verifier, nullptr);
    }
    Export<fixture::SetAnswersFn>(m_verifier, "SetAnswers")(ready, verify);
  }
  int LastVerifierOption() const { return Export<fixture::GetLastOptionFn>(m_verifier, "GetLastOption")(); }
  uint32_t VerifyCount() const { return Export<fixture::GetVerifyCountFn>(m_verifier, "GetVerifyCount")(); }

  // An object-repository entry in the registry.
  void AddRegistryObject(const qv::WString& name, const qv::WString& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(m_objects, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    SetString(key, TEXT("InProc64"), path);
    RegCloseKey(key);
  }

  HKEY m_map = nullptr;
  HKEY m_objects = nullptr;
  HMODULE m_verifier = nullptr;
};

}  // namespace hosting
