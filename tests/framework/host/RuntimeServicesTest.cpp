/*
 * Exercises a runtime service that hands out settings keys and context facts, and a second service
 * that shares objects from a separate module. Each test gets a fresh runtime service whose
 * temporary and run folders lie in the test folder. A settings request goes to the settings
 * manager; if that fails, the settings pipe and TEMP decide whether a private copy of a settings
 * file answers instead. Tests steer this path by creating keys, listening on the pipe, changing
 * TEMP or shortening the start-up period, and judge it by results, object identity, files, reports
 * and traces.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include <qvplatform/trace.h>

#include "FrameworkRuntimeSrvc.h"
#include "FrameworkTestEnvironment.h"
#include "FrameworkTestSupport.h"
#include "ListeningPipe.h"
#include "PrivateFiles.h"
#include "ProductSystem.h"
#include "ServiceRegistryImpl.h"
#include "SharedObjectsService.h"
#include "qvCreateObjectFromPath.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvPathExpansion.h"
#include "qvSiloInfo.h"
#include "qvWString.h"

namespace {

namespace fs = std::filesystem;

class RuntimeServices : public CFrameworkEnvironment {
 protected:
  void SetUp() override {
    CFrameworkEnvironment::SetUp();
    ASSERT_TRUE(testsupport::MakeOwnersFolder(m_folder + "/temp"));
    // Private copies are made under TEMP, so this keeps them where tests can look for leftovers.
    // TearDown does not restore TEMP; tests that change it rely on the next SetUp to set it again.
    SetEnvironmentVariableW(TEXT("TEMP"), Wide(m_folder + "/temp").c_str());
    producttest::UseRunFolder(m_folder + "/run");
    ASSERT_EQ(FrameworkRuntimeSrvc::Create(3, m_runtime.Receive()), S_OK);
  }
  void TearDown() override {
    // The service goes first, while its run folder still exists, and the base's TearDown unloads
    // unused modules last. The start-up period is static, so without the reset a shortened one
    // would carry over to the next test.
    m_runtime.Release();
    FrameworkRuntimeSrvc::SetStartupPeriodForTest(0);
    m_settingsService.Close();
    producttest::LeaveRunFolder();
    CFrameworkEnvironment::TearDown();
  }
  // A key of the product's settings, committed.
  void CreateProductKey(const WCHAR* path) {
    qv::CObjectPtr<qv::ISettingsManager> manager;
    ASSERT_EQ(qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), manager.Receive()), qv::Result::Ok);
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(path, key.Receive()), qv::Result::Ok);
    ASSERT_EQ(key->SetDWORD(TEXT("Mark"), 1), qv::Result::Ok);
    ASSERT_EQ(manager->CommitKey(key), qv::Result::Ok);
  }
  // The private settings file that the private copy is made from, with one key below "QEL".
  void CreatePrivateSource() {
    // With %APPDATA% mapped here, the expanded path is needed twice: in native form to make the
    // folder, and in the silo's form to open the store.
    ASSERT_TRUE(m_map.SetStringValue(TEXT("APPDATA"), Wide(m_folder + "/appdata").c_str()));
    CStringW folder;
    ASSERT_TRUE(qv::CPathExpansion::ExpandPath(TEXT("%APPDATA%"), folder));
    fs::create_directories(NativePath(folder) + "/product");
    qv::CObjectPtr<qv::ISettingsManager> store;
    ASSERT_EQ(qv::CreateObjectFromInstallDir(TEXT("qvSet.dll"), qv::CLSID_SettingsStoreFile, qv::IID_ISettingsManager,
                                             qv::GetModuleLifetimeMgr(), store.ReceiveVoid()),
              qv::Result::Ok);
    CStringW source = folder;
    source += TEXT("\\product\\set-priv.dat");
    ASSERT_EQ(store->OpenStoreFile(source.GetString(), qv::SETTINGS_STORE_WORKING_COPY, 0), qv::Result::Ok);
    qv::CObjectPtr<qv::ISettingsKey> key;
    // No leading "Dynamic\" here: a request for "Dynamic\QEL\Settings\InstOps" is answered from
    // "QEL\Settings\InstOps" in the copy.
    ASSERT_EQ(store->CreateKey(TEXT("QEL\\Settings\\InstOps"), key.Receive()), qv::Result::Ok);
    ASSERT_EQ(key->SetDWORD(TEXT("Private"), 7), qv::Result::Ok);
    ASSERT_EQ(store->CommitKey(key), qv::Result::Ok);
  }
  void ListenAsSettingsService() {
    // A pipe listening under this name, which ends in the silo's name, is enough for the runtime
    // service to take the settings service as reachable.
    ASSERT_TRUE(m_settingsService.Listen(TEXT("qvSet_") + qv::WString(qv::CSiloInfo::GetSiloName())));
  }
  // A start-up period of 50 ms, over once two requests for one key give two objects; `last` is
  // the second of them.
  void EndTheStartUpPeriod(qv::CObjectPtr<qv::ISettingsKey>& last) {
    // A negative value is a relative time in units of 100 ns: 500000 x 100 ns = 50 ms.
    FrameworkRuntimeSrvc::SetStartupPeriodForTest(-500000);
    CreateProductKey(TEXT("Dynamic\\QEL\\Settings"));
    qv::CObjectPtr<qv::ISettingsKey> first;
    ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings"), first.Receive()), S_OK);
    // `first` stays held during the loop, so its address cannot be reused and a different pointer
    // really means a new object. The limit of 20 seconds makes a period that never ends fail the
    // test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool apart = false;
    while (!apart && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings"), last.Receive()), S_OK);
      apart = last.Get() != first.Get();
    }
    ASSERT_TRUE(apart);
  }
  static std::string Narrow(const CStringW& text) {
    return std::string(text.GetString(), text.GetString() + text.GetLength());
  }
  // The file's path here, for a path on the silo's drive as the code spells it.
  std::string NativePath(const CStringW& path) {
    std::string native = Narrow(path);
    const std::string drive = Narrow(Drive().c_str());
    // Only the drive prefix is swapped and the separator after it stays: with drive D,
    // D\appdata\product becomes m_folder/appdata/product. Other paths only get their backslashes
    // turned.
    if (native.compare(0, drive.size(), drive) == 0) native = m_folder + native.substr(drive.size());
    for (char& c : native) c = c == '\\' ? '/' : c;
    return native;
  }

  qv::CObjectPtr<FrameworkRuntimeSrvc> m_runtime;
  qvtest::CListeningPipe m_settingsService;
};

TEST_F(RuntimeServices, RuntimeFactsWithoutHost) {
  // The outputs start with values other than the expected ones (true, 9, 0), so the checks also
  // prove that the calls write them. The kind expected below is the 3 that SetUp passes to Create.
  bool primary = true;
  for (uint32_t id : {0u, 1u, NO_CONTEXT - 1}) {
    EXPECT_EQ(m_runtime->IsPrimaryContext(id, &primary), S_OK);
    EXPECT_FALSE(primary);
  }
  uint32_t count = 9;
  EXPECT_EQ(m_runtime->GetContextCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  uint32_t kind = 0;
  m_runtime->GetBrowserKind(&kind);
  EXPECT_EQ(kind, 3u);
  uint32_t value = 0;
  EXPECT_EQ(m_runtime->LookupName(TEXT("x"), &value), E_FAIL);  // no map yet
  EXPECT_EQ(m_runtime->LookupName(nullptr, &value), E_INVALIDARG);
  NameMap* map = new NameMap{{TEXT("x"), 5}, {TEXT("Y"), 6}};
  // The service takes over the map and clears the caller's pointer, so the test must not delete
  // it.
  m_runtime->GetControl()->SetNameMap(&map);
  EXPECT_EQ(map, nullptr);
  // Names are turned to lower case before the lookup: "X" finds the entry "x" and gives 5, while
  // the entry "Y" is out of reach even for "Y". That miss files one report.
  EXPECT_EQ(m_runtime->LookupName(TEXT("X"), &value), S_OK);
  EXPECT_EQ(value, 5u);
  const size_t before = Reports();
  EXPECT_EQ(m_runtime->LookupName(TEXT("Y"), &value), E_FAIL);  // looked up as "y"
  EXPECT_EQ(Reports(), before + 1);
}

TEST_F(RuntimeServices, SettingsAreCachedDuringTheStartUpPeriodOnly) {
  CreateProductKey(TEXT("Dynamic\\QEL\\Settings"));
  qv::CObjectPtr<qv::ISettingsKey> first, second, other;
  ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings"), first.Receive()), S_OK);
  ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings"), second.Receive()), S_OK);
  EXPECT_EQ(first.Get(), second.Get());
  ASSERT_EQ(m_runtime->GetSettings(TEXT("dynamic\\qel\\settings"), other.Receive()), S_OK);
  EXPECT_NE(first.Get(), other.Get());  // keys that differ in case are cached apart
  EXPECT_EQ(m_runtime->GetSettings(nullptr, other.Receive()), E_INVALIDARG);
}

TEST_F(RuntimeServices, AfterThePeriodEveryRequestGoesToTheSettingsManager) {
  qv::CObjectPtr<qv::ISettingsKey> second;
  EndTheStartUpPeriod(second);
  qv::CObjectPtr<qv::ISettingsKey> third;
  ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings"), third.Receive()), S_OK);
  EXPECT_NE(third.Get(), second.Get());
}

TEST_F(RuntimeServices, UnreachableServiceServesQelKeysFromAPrivateCopyOfItsOwn) {
  CreatePrivateSource();
  qv::CObjectPtr<qv::ISettingsKey> key;
  // A key outside "Dynamic\QEL" is not looked for in a private copy, so the settings manager's
  // failure is the answer.
  EXPECT_EQ(m_runtime->GetSettings(TEXT("Other\\Key"), key.Receive()), E_FAIL);
  // The lower-case "dynamic" shows that the prefix is matched without regard to case. The 7 read
  // below was written only to the private source, so it proves where the key came from.
  ASSERT_EQ(m_runtime->GetSettings(TEXT("dynamic\\QEL\\Settings\\InstOps"), key.Receive()), S_OK);
  uint32_t value = 0;
  EXPECT_EQ(key->GetDWORD(TEXT("Private"), &value), qv::Result::Ok);
  EXPECT_EQ(value, 7u);
  const CStringW path = m_runtime->GetPrivateStorePath();
  ASSERT_FALSE(path.IsEmpty());
  EXPECT_TRUE(testsupport::IsOwnersOnly(NativePath(path)));
  EXPECT_EQ(Narrow(path).find("QEL7DC"), std::string::npos);

  // A second service gets a copy of its own.
  qv::CObjectPtr<FrameworkRuntimeSrvc> another;
  ASSERT_EQ(FrameworkRuntimeSrvc::Create(3, another.Receive()), S_OK);
  qv::CObjectPtr<qv::ISettingsKey> anotherKey;
  ASSERT_EQ(another->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), anotherKey.Receive()), S_OK);
  const CStringW anotherPath = another->GetPrivateStorePath();
  EXPECT_NE(Narrow(anotherPath), Narrow(path));
  anotherKey.Release();
  another.Release();  // its copy goes with it
  EXPECT_FALSE(fs::exists(NativePath(anotherPath)));
}

TEST_F(RuntimeServices, TheNextSuccessOfTheSettingsManagerClosesThePrivateCopyAndDeletesItsFile) {
  // Past the start-up period, where no key of the copy is cached: Windows deletes no file that
  // is open, and a key holds its store's file open.
  qv::CObjectPtr<qv::ISettingsKey> key;
  EndTheStartUpPeriod(key);
  CreatePrivateSource();
  ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive()), S_OK);
  const CStringW path = m_runtime->GetPrivateStorePath();
  ASSERT_FALSE(path.IsEmpty());
  key.Release();
  CreateProductKey(TEXT("Dynamic\\QEL\\Other"));
  ASSERT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Other"), key.Receive()), S_OK);
  EXPECT_TRUE(m_runtime->GetPrivateStorePath().IsEmpty());
  EXPECT_FALSE(fs::exists(NativePath(path)));
}

TEST_F(RuntimeServices, ReachableServiceOrNoTempLeavesThePrivateCopyClosed) {
  CreatePrivateSource();
  // While the pipe listens, the settings manager's failure is passed on and no copy is opened,
  // although the private source has the key.
  ListenAsSettingsService();
  qv::CObjectPtr<qv::ISettingsKey> key;
  EXPECT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive()), E_FAIL);
  EXPECT_TRUE(m_runtime->GetPrivateStorePath().IsEmpty());
  m_settingsService.Close();

  // Null removes the variable. With the pipe closed a private copy is wanted again, so the missing
  // TEMP is what makes this request fail, with one report.
  SetEnvironmentVariableW(TEXT("TEMP"), nullptr);
  const size_t before = Reports();
  EXPECT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive()), E_FAIL);
  EXPECT_EQ(Reports(), before + 1);
  EXPECT_TRUE(fs::is_empty(m_folder + "/temp"));
}

TEST_F(RuntimeServices, FailuresAreTracedWithTheSystemsError) {
  // The service is also a timer, which keeps an error of its own; the traces give the system's.
  CreatePrivateSource();
  ASSERT_TRUE(SetEnvironmentVariableW(TEXT("TEMP"), Wide(m_folder + "/no-such-folder").c_str()));
  qvp::CTraceCapture capture(TRACE_LEVEL_INFORMATION);
  qv::CObjectPtr<qv::ISettingsKey> key;
  EXPECT_EQ(m_runtime->GetSettings(TEXT("Dynamic\\QEL\\Settings\\InstOps"), key.Receive()), E_FAIL);
  EXPECT_TRUE(capture.Contains(" not reached, error 2"));  // ERROR_FILE_NOT_FOUND: nobody listens
  // Without this flag the test would also pass if no record mentioned the temporary file.
  bool traced = false;
  for (const auto& record : capture.Records()) {
    if (record.text.find("no temporary file in") == std::string::npos) continue;
    traced = true;
    EXPECT_EQ(record.text.find(" error 0"), std::string::npos) << record.text;
  }
  EXPECT_TRUE(traced);
}

TEST_F(RuntimeServices, ReleaseWhileTheStartUpTimerExpires) {
  CreateProductKey(TEXT("Dynamic\\QEL\\Settings"));
  // The periods cycle through 0, 1 and 2 ms. Each round ends by releasing the key and then the
  // service, close to the timer's expiry. There is no result to compare: the test passes if no
  // round crashes or hangs.
  for (int i = 0; i < 20; ++i) {
    FrameworkRuntimeSrvc::SetStartupPeriodForTest(-10000 * (i % 3));  // 0 to 2 ms
    qv::CObjectPtr<FrameworkRuntimeSrvc> service;
    ASSERT_EQ(FrameworkRuntimeSrvc::Create(3, service.Receive()), S_OK);
    qv::CObjectPtr<qv::ISettingsKey> key;
    ASSERT_EQ(service->GetSettings(TEXT("Dynamic\\QEL\\Settings"), key.Receive()), S_OK);
  }
}

TEST_F(RuntimeServices, SharedObjectsComeFromTheModuleAndAreSharedByServices) {
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<CSharedObjectsService> first, second;
  ASSERT_EQ(CSharedObjectsService::Create(registry, first.Receive()), S_OK);
  ASSERT_EQ(CSharedObjectsService::Create(registry, second.Receive()), S_OK);
  CSharedObjectsService* none = nullptr;
  EXPECT_EQ(CSharedObjectsService::Create(nullptr, &none), E_FAIL);
  ISharedObjectsService* one = first.Get();
  ISharedObjectsService* two = second.Get();
  qv::CObjectPtr<qv::IObject> a, b;
  EXPECT_EQ(one->GetSharedObject15(a.Receive()), E_FAIL);
  ASSERT_EQ(one->Initialize(), S_OK);
  EXPECT_EQ(one->Initialize(), S_OK);
  ASSERT_EQ(two->Initialize(), S_OK);
  // Two services give the same object for one id, while ids 15 and 16 give different objects.
  ASSERT_EQ(one->GetSharedObject15(a.Receive()), S_OK);
  ASSERT_EQ(two->GetSharedObject15(b.Receive()), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
  ASSERT_EQ(two->GetSharedObject16(b.Receive()), S_OK);
  EXPECT_NE(a.Get(), b.Get());
  // From here on `one` points to a released service and must not be used. `b` still holds object
  // 16, so the comparison below shows that the second service hands out the same object as before.
  first.Release();  // the proxy stays with the second service
  ASSERT_EQ(two->GetSharedObject16(a.Receive()), S_OK);
  EXPECT_EQ(a.Get(), b.Get());
}

TEST_F(RuntimeServices, SharedObjectsWithoutTheModuleFail) {
  fs::create_directories(m_folder + "/empty");
  // Redirecting INSTALLDIR64 alone is enough to hide the module. It has to happen before
  // Initialize, which looks for it.
  ASSERT_TRUE(m_map.SetStringValue(TEXT("INSTALLDIR64"), Wide(m_folder + "/empty").c_str()));
  qv::CObjectPtr<IServiceRegistry> registry;
  ASSERT_EQ(CServiceRegistryImpl::Create(registry.Receive()), S_OK);
  qv::CObjectPtr<CSharedObjectsService> service;
  ASSERT_EQ(CSharedObjectsService::Create(registry, service.Receive()), S_OK);
  ISharedObjectsService* itf = service.Get();
  EXPECT_EQ(itf->Initialize(), E_FAIL);
  qv::CObjectPtr<qv::IObject> object;
  EXPECT_EQ(itf->GetSharedObject15(object.Receive()), E_FAIL);
  EXPECT_EQ(itf->GetSharedObject16(object.Receive()), E_FAIL);
}

TEST_F(RuntimeServices, SearchUrlsOfTheSharedObjectsModule) {
  qv::CObjectPtr<qv::IObject> list;
  const std::string file = std::string(QV_FRAMEWORK_INSTALL) + "/search-urls.txt";
  // The install folder is not part of m_folder, so a file from an earlier run could still be
  // there. The list is handed out without it.
  fs::remove(file);
  ASSERT_EQ(GetSharedObject(nullptr, nullptr, qv::SHARED_OBJECT_SEARCH_URLS, list.Receive()), S_OK);
  EXPECT_EQ(GetSharedObject(nullptr, nullptr, 99, list.Receive()), E_FAIL);
}

}  // namespace
