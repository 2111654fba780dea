// The object repository: module paths by object id from the product's settings and the registry.
#include "HostingTestSupport.h"
#include "../../support/CheckedLoads.h"
#include "qvKorObjectRepository.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

namespace {

using qv::CObjectPtr;
using qv::Result;

constexpr GUID ID_ONE = {0x1A2B3C4D, 0x0001, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr GUID ID_TWO = {0x1A2B3C4D, 0x0002, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr GUID ID_THREE = {0x1A2B3C4D, 0x0003, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr const WCHAR* ID_ONE_TEXT = TEXT("{1A2B3C4D-0001-4E5F-8A9B-0C1D2E3F4A5B}");
constexpr const WCHAR* ID_TWO_TEXT = TEXT("{1A2B3C4D-0002-4E5F-8A9B-0C1D2E3F4A5B}");
// The one id text in lower-case hex. It is looked up through the binary ID_THREE, so it is found
// only if reading the id ignores the case of its digits.
constexpr const WCHAR* ID_THREE_TEXT = TEXT("{1a2b3c4d-0003-4e5f-8a9b-0c1d2e3f4a5b}");

class ObjectRepository : public hosting::CInstallFixture {
 protected:
  // An entry of the product's settings, written through a settings library of its own.
  static void AddSettingsObject(const WCHAR* name, const WCHAR* path) {
    // Needs an install folder that holds the settings library, so a test calls SetInstallDir
    // first. A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
    qv::CSettingsManagerLoader loader;
    CObjectPtr<qv::ISettingsManager> settings;
    ASSERT_EQ(loader.GetSettingsManager(settings.Receive()), Result::Ok);
    CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(settings->CreateKey((qv::WString(TEXT("Quillon\\OBJID\\")) + name).c_str(), key.Receive()), Result::Ok);
    ASSERT_EQ(key->SetString(TEXT("InProc64"), path), Result::Ok);
    ASSERT_EQ(settings->CommitKey(key), Result::Ok);
  }
  // A miss is recorded as a failure but does not stop the test, so the caller's comparison still
  // runs on whatever the path holds then.
  qv::WString PathOf(const GUID& id) {
    CStringW path;
    EXPECT_TRUE(m_repository.GetPath(id, path));
    return path.GetString();
  }
  qv::CObjectRepository m_repository;
};

}  // namespace

TEST_F(ObjectRepository, TheSettingsWinOverTheRegistry) {
  SetInstallDir(QV_BIN_DIR);
  // The malformed name sits beside ID_ONE in the settings, as "{not-a-guid}" does in the registry
  // below. Neither may keep the valid entries from being read.
  for (const WCHAR* name : {ID_ONE_TEXT, TEXT("not an id")})
    AddSettingsObject(name, TEXT("%INSTALLDIR64%\\FromSettings.dll"));
  AddRegistryObject(ID_ONE_TEXT, TEXT("C:\\FromRegistry.dll"));
  AddRegistryObject(ID_TWO_TEXT, TEXT("C:\\Only\\Registry.dll"));
  AddRegistryObject(TEXT("{not-a-guid}"), TEXT("C:\\Skipped.dll"));
  AddRegistryObject(ID_THREE_TEXT, TEXT("C:\\Lower\\Case.dll"));
  // ID_ONE is in both sources with different paths, and the one from the settings is expected,
  // with its macro expanded. ID_TWO and ID_THREE are in the registry alone, so they show that it
  // still fills the gaps.
  EXPECT_EQ(PathOf(ID_ONE), TEXT("C:\\Program Files\\Korvane\\FromSettings.dll"));
  EXPECT_EQ(PathOf(ID_TWO), TEXT("C:\\Only\\Registry.dll"));
  EXPECT_EQ(PathOf(ID_THREE), TEXT("C:\\Lower\\Case.dll"));
}

TEST_F(ObjectRepository, AMissReadsBothSourcesAgain) {
  EXPECT_FALSE(m_repository.Exists(ID_ONE));
  // Added after the same repository has already missed the id, so the next call succeeds only if a
  // miss is not remembered.
  AddRegistryObject(ID_ONE_TEXT, TEXT("C:\\Late.dll"));
  EXPECT_TRUE(m_repository.Exists(ID_ONE));
  EXPECT_EQ(PathOf(ID_ONE), TEXT("C:\\Late.dll"));
}

TEST_F(ObjectRepository, MissesReadTheSettingsAgainThroughALibraryCheckedOnce) {
  SetInstallDir(QV_BIN_DIR);
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  // Three misses read the settings three times, yet one checked load is expected: the repository
  // has to keep the library between reads.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m_repository.Exists(ID_ONE));
  EXPECT_EQ(testsupport::CheckedLoads(capture, "qvSet"), 1u);
  AddSettingsObject(ID_ONE_TEXT, TEXT("C:\\Late.dll"));
  // AddSettingsObject uses a settings loader of its own, which may leave a checked load in the
  // trace. Clearing after it leaves only what the repository does in PathOf.
  capture.Clear();
  EXPECT_EQ(PathOf(ID_ONE), TEXT("C:\\Late.dll"));
  EXPECT_EQ(testsupport::CheckedLoads(capture, "qvSet"), 0u);
}

TEST_F(ObjectRepository, PathsComeBackExpandedAndOnlyAsFullPaths) {
  struct Case {
    const WCHAR* stored;
    bool found;
    const WCHAR* path;
  } cases[] = {
      {TEXT("%INSTALLDIR64%\\x.dll"), true, TEXT("C:\\Program Files\\Korvane\\x.dll")},
      {TEXT("\\\\server\\share\\x.dll"), true, TEXT("\\\\server\\share\\x.dll")},
      {TEXT("%NOSUCHMACRO%\\x.dll"), false, nullptr},
      {TEXT("x.dll"), false, nullptr},
      {TEXT("sub\\x.dll"), false, nullptr},
      {TEXT("C:x.dll"), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored, c.stored + std::char_traits<WCHAR>::length(c.stored)));
    AddRegistryObject(ID_ONE_TEXT, c.stored);
    // Every case stores its path under the same id, so a new repository keeps an answer read for
    // an earlier case out of this one.
    qv::CObjectRepository repository;
    // Exists asks only whether the id has an entry, GetPath whether its path is usable. For
    // "x.dll" the first is true and the second false; "C:x.dll" fails as well, since it is
    // relative to the current folder of that drive.
    EXPECT_TRUE(repository.Exists(ID_ONE));
    CStringW path;
    EXPECT_EQ(repository.GetPath(ID_ONE, path), c.found);
    if (c.found) {
      EXPECT_EQ(qv::WString(path.GetString()), c.path);
    }
  }
}

TEST_F(ObjectRepository, WithNeitherSourceNothingIsFoundUntilOneCanBeRead) {
  // The handle is closed before its key is deleted, and cleared so that no stale handle stays in
  // the fixture until the key is created again below.
  RegCloseKey(m_objects);
  m_objects = nullptr;
  qv::WString objects = TEXT("Software\\Korvane\\Isolation\\") + SiloWide() + TEXT("\\OBJID");
  ASSERT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, objects.c_str(), KEY_WOW64_32KEY, 0), ERROR_SUCCESS);
  CStringW path;
  EXPECT_FALSE(m_repository.Exists(ID_ONE));
  EXPECT_FALSE(m_repository.GetPath(ID_ONE, path));
  // Created with the same KEY_WOW64_32KEY view as the deletion above; in the other registry view
  // it could be a different key.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, objects.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            nullptr, &m_objects, nullptr),
            ERROR_SUCCESS);
  AddRegistryObject(ID_ONE_TEXT, TEXT("C:\\Back.dll"));
  EXPECT_TRUE(m_repository.Exists(ID_ONE));
}
