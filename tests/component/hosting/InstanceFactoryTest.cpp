// The instance factory: built-ins, counted registrations of each kind, and ids found in the
// object repository.
#include <filesystem>
#include <functional>

#include "FakeModuleHost.h"
#include "HostingTestSupport.h"
#include "qvIValueCollection.h"
#include "qvInstanceFactory.h"
#include "qvKeyValueCollection.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvMemoryObject.h"
#include "qvModuleLoader.h"
#include "qvIndexValueCollection.h"
#include "qvStringObject.h"
#include "qvWString.h"

namespace {

using hosting::IsLoaded;
using hosting::ModulePath;
using qv::CObjectPtr;
using qv::Result;

// {1A2B3C4D-0001-4E5F-8A9B-0C1D2E3F4A5B} and neighbours: ids of the tests' registrations.
constexpr GUID ID_ONE = {0x1A2B3C4D, 0x0001, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
constexpr GUID ID_TWO = {0x1A2B3C4D, 0x0002, 0x4E5F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x4A, 0x5B}};
// The text form of fixture::CLSID_Fixture, used as the name of its registry entry. The two must
// stay equal, or the repository lookups below find nothing.
constexpr const WCHAR* FIXTURE_TEXT = TEXT("{6C0D51A2-7E3B-4F19-9A42-1B2C3D4E5F60}");

qv::IObject* MakeCollection() { return qv::CKeyValueCollectionImpl::Create(); }
// Does the same as MakeCollection at another address. Registrations are compared by function
// pointer, not by what the function makes, so this one has to count as different.
qv::IObject* MakeAnotherCollection() { return qv::CKeyValueCollectionImpl::Create(); }
qv::IObject* MakeNothing() { return nullptr; }

// Gives each test a factory of its own, so registrations do not carry over. The module host and
// the loaded modules belong to the process and are cleaned up by the base class.
class InstanceFactory : public hosting::CInstallFixture {
 protected:
  void SetUp() override {
    CInstallFixture::SetUp();
    m_factory.Attach(qv::CreateInstanceFactory());
    ASSERT_TRUE(m_factory);
  }
  void TearDown() override {
    // The factory goes before the base class cleans up: its registrations can keep modules loaded,
    // and the base class then sweeps the host and closes the registry keys.
    m_factory.Release();
    CInstallFixture::TearDown();
  }
  // The tag of a fixture object made for `id`, 0 when none is made.
  uint32_t Tag(const GUID& id, Result expected = Result::Ok) {
    CObjectPtr<fixture::IFixture> object;
    // An EXPECT, because a failed ASSERT returns without a value and cannot stand in a function
    // that returns one. The object is released on return, so a call to Tag leaves no fixture
    // object alive.
    EXPECT_EQ(m_factory->CreateInstance(id, fixture::IID_IFixture, object.ReceiveVoid()), expected);
    return object ? object->GetTag() : 0;
  }

  CObjectPtr<qv::IInstanceFactory> m_factory;
};

}  // namespace

TEST_F(InstanceFactory, MakesTheBuiltInValueObjectsWithoutAnyModule) {
  CObjectPtr<qv::IString> text;
  ASSERT_EQ(m_factory->CreateInstance(qv::IID_IString, qv::IID_IString, text.ReceiveVoid()), Result::Ok);
  EXPECT_TRUE(text);
  const GUID builtIns[] = {
      qv::IID_IIndexValueCollection,
      qv::IID_IKeyValueCollection,
      qv::IID_IString,
      qv::IID_IMemory,
      {0x4FDA34C1, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}},
      {0x4FDA34C2, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}},
      {0x4FDA34C3, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}},
      {0x4FDA34C4, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}},
  };
  for (const GUID& id : builtIns) {
    // The first field is enough to tell the ids written out in numbers apart: they differ in its
    // last digit alone, 4fda34c1 to 4fda34c4.
    SCOPED_TRACE(testing::Message() << std::hex << id.Data1);
    EXPECT_TRUE(m_factory->IsRegisteredLocally(id));
    CObjectPtr<qv::IObject> object;
    EXPECT_EQ(m_factory->CreateInstance(id, qv::PRIMARY_INTERFACE_ID, object.ReceiveVoid()), Result::Ok);
    EXPECT_TRUE(object);
  }
  // The process-wide factory has them too.
  qv::IInstanceFactory* shared = qv::GetInstanceFactory();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared, qv::GetInstanceFactory());
  EXPECT_TRUE(shared->IsRegisteredLocally(qv::IID_IKeyValueCollection));
  // Both interface ids must lead to the very same pointer. A successful query also hands out a
  // reference, which the loop gives back at once; otherwise the factory would outlive TearDown.
  void* itf = nullptr;
  for (const GUID& id : {qv::IID_IInstanceFactory, qv::IID_IInstanceFactory2}) {
    ASSERT_EQ(m_factory->QueryInterface(id, &itf), Result::Ok);
    EXPECT_EQ(itf, m_factory.Get());
    m_factory->Release();
  }
}

TEST_F(InstanceFactory, IdenticalRegistrationsAreCountedAndOthersRefused) {
  EXPECT_EQ(m_factory->RegisterCreateFunction(ID_ONE, nullptr), Result::InvalidArgument);
  // A refused registration must not leave the id half registered; the id is used again right
  // below.
  EXPECT_FALSE(m_factory->IsRegisteredLocally(ID_ONE));
  ASSERT_EQ(m_factory->RegisterCreateFunction(ID_ONE, &MakeCollection), Result::Ok);
  // The same id with the same function raises the count to 2 instead of failing.
  ASSERT_EQ(m_factory->RegisterCreateFunction(ID_ONE, &MakeCollection), Result::Ok);
  EXPECT_EQ(m_factory->RegisterCreateFunction(ID_ONE, &MakeAnotherCollection), Result::InvalidArgument);
  // The id already belongs to a creation function, so another kind of registration is refused, and
  // the module named here must not stay loaded because of the attempt.
  EXPECT_EQ(m_factory->RegisterModulePath(ID_ONE, ModulePath("qvFixtureA").c_str()), Result::InvalidArgument);
  EXPECT_FALSE(IsLoaded(ModulePath("qvFixtureA")));

  CObjectPtr<qv::IKeyValueCollection> collection;
  EXPECT_EQ(m_factory->CreateInstance(ID_ONE, qv::IID_IKeyValueCollection, collection.ReceiveVoid()), Result::Ok);
  // The count falls from 2 to 1 and the id stays known. The next Unregister brings it to 0 and
  // removes it, and a third finds nothing to remove. The two refused registrations above have not
  // been counted.
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_TRUE(m_factory->IsRegisteredLocally(ID_ONE));
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_FALSE(m_factory->IsRegisteredLocally(ID_ONE));
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::InvalidArgument);

  // A function that makes nothing.
  ASSERT_EQ(m_factory->RegisterCreateFunction(ID_TWO, &MakeNothing), Result::Ok);
  // A pointer that is not null, so that the check for null below proves the factory itself cleared
  // it on failure.
  void* out = reinterpret_cast<void*>(1);
  // A creation function has no way to give a reason, so its null is reported as OutOfMemory.
  EXPECT_EQ(m_factory->CreateInstance(ID_TWO, qv::IID_IKeyValueCollection, &out), Result::OutOfMemory);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_factory->CreateInstance(ID_TWO, qv::IID_IKeyValueCollection, nullptr), Result::InvalidArgument);
}

TEST_F(InstanceFactory, AnIdNobodyKnowsIsRefused) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(m_factory->CreateInstance(ID_ONE, fixture::IID_IFixture, &out), Result::InvalidArgument);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(m_factory->IsRegistered(ID_ONE));
  // Asking for the registration outright gives the same refusal as creating does: the repository
  // has no entry for this id.
  EXPECT_EQ(m_factory->RegisterFromRepository(ID_ONE, qv::GetModuleLifetimeMgr(), 0), Result::InvalidArgument);
}

TEST_F(InstanceFactory, AnIdOnlyTheRepositoryKnowsIsRegisteredForGood) {
  AddRegistryObject(FIXTURE_TEXT, ModulePath("qvFixtureB"));
  // IsRegisteredLocally looks at this factory alone, while IsRegistered also counts an entry in
  // the repository. The creation inside Tag then makes the id a local one.
  EXPECT_FALSE(m_factory->IsRegisteredLocally(fixture::CLSID_Fixture));
  EXPECT_TRUE(m_factory->IsRegistered(fixture::CLSID_Fixture));
  EXPECT_EQ(Tag(fixture::CLSID_Fixture), 2u);
  EXPECT_TRUE(m_factory->IsRegisteredLocally(fixture::CLSID_Fixture));

  // Through the module host, with the caller's flags: the object holds a lock on its module.
  CObjectPtr<qv::IInstanceFactory> hosted;
  // A second factory, because the first has the id registered by now; this one knows nothing of it
  // yet.
  hosted.Attach(qv::CreateInstanceFactory());
  ASSERT_EQ(hosted->RegisterFromRepository(fixture::CLSID_Fixture, qv::GetModuleLifetimeMgr(), 0), Result::Ok);
  CObjectPtr<fixture::IFixture> held;
  ASSERT_EQ(hosted->CreateInstance(fixture::CLSID_Fixture, fixture::IID_IFixture, held.ReceiveVoid()), Result::Ok);
  EXPECT_EQ(held->GetTag(), 2u);
  // The 1 is the lock of `held`, as the object made by Tag is already gone. GetModuleHandleW adds
  // no reference, so looking the module up does not disturb the loader's count.
  EXPECT_EQ(qv::GetDllLifetimeMgrLocal()->GetUseCountForTest(GetModuleHandleW(ModulePath("qvFixtureB").c_str())), 1);
}

TEST_F(InstanceFactory, RepositoryPathsAreNeverSearchedFor) {
  // A bare file name without a folder. Handed to the loader as it is, it would start a search
  // through the system's folders, and whichever file turned up first would be loaded.
  AddRegistryObject(FIXTURE_TEXT, hosting::Wide("qvFixtureB" QV_MODULE_SUFFIX));
  // The entry counts as present, because its path is not judged until something is to be created
  // from it. That creation fails and leaves neither a registration nor a loaded module.
  EXPECT_TRUE(m_factory->IsRegistered(fixture::CLSID_Fixture));
  EXPECT_EQ(Tag(fixture::CLSID_Fixture, Result::InvalidArgument), 0u);
  EXPECT_FALSE(m_factory->IsRegisteredLocally(fixture::CLSID_Fixture));
  EXPECT_FALSE(IsLoaded(ModulePath("qvFixtureB")));
}

TEST_F(InstanceFactory, RegistrationsThatCannotLoadLeaveNothingBehind) {
  qv::WString tooLong = TEXT("C:\\") + qv::WString(256, TEXT('x')) + hosting::Wide(QV_MODULE_SUFFIX);  // 260 characters
  // The results tell the failures apart: Fail for a file that cannot be loaded, ExportNotFound for
  // a module without the named export, InvalidArgument for the rest. In "factory refuses the id"
  // that last code comes from the module, whose GetFactory accepts no id but CLSID_Fixture, and
  // ID_ONE is another.
  struct Case {
    const char* name;
    Result result;
    // Holds the call back until the loop reaches it, so its result and what it leaves behind are
    // checked before the next one runs.
    std::function<Result()> call;
  } cases[] = {
      {"missing file", Result::Fail,
       [&] { return m_factory->RegisterModulePath(ID_ONE, ModulePath("qvMissing").c_str()); }},
      {"empty path", Result::InvalidArgument, [&] { return m_factory->RegisterModulePath(ID_ONE, TEXT("")); }},
      {"path of 260 characters", Result::InvalidArgument,
       [&] { return m_factory->RegisterModulePath(ID_ONE, tooLong.c_str()); }},
      {"missing export", Result::ExportNotFound,
       [&] { return m_factory->RegisterModulePathExport(ID_ONE, ModulePath("qvFixtureC").c_str(), "NoSuchExport"); }},
      {"factory refuses the id", Result::InvalidArgument,
       [&] { return m_factory->RegisterModulePath(ID_ONE, ModulePath("qvFixtureC").c_str()); }},
      {"no module handle", Result::InvalidArgument, [&] { return m_factory->RegisterModule(ID_ONE, nullptr); }},
      {"no export name", Result::InvalidArgument,
       [&] { return m_factory->RegisterModulePathExport(ID_ONE, ModulePath("qvFixtureC").c_str(), nullptr); }},
      {"no host", Result::InvalidArgument,
       [&] { return m_factory->RegisterHostPath(ID_ONE, ModulePath("qvFixtureC").c_str(), nullptr, 0); }},
      {"host flags 4", Result::InvalidArgument,
       [&] {
         return m_factory->RegisterHostPath(ID_ONE, ModulePath("qvFixtureC").c_str(), qv::GetModuleLifetimeMgr(), 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
    // The cases share ID_ONE, so a leftover registration would not just fail here but also change
    // the outcome of the cases after it.
    EXPECT_FALSE(m_factory->IsRegisteredLocally(ID_ONE));
    EXPECT_FALSE(IsLoaded(ModulePath("qvFixtureC")));
  }
}

TEST_F(InstanceFactory, APathExportIsTheSameRegistrationOnlyForTheSameModule) {
  qv::WString path = ModulePath("qvFixtureA");
  ASSERT_EQ(m_factory->RegisterModulePathExport(ID_ONE, path.c_str(), "CreateFixtureObject"), Result::Ok);
  // Same module and same export, so the count is now 2.
  ASSERT_EQ(m_factory->RegisterModulePathExport(ID_ONE, path.c_str(), "CreateFixtureObject"), Result::Ok);
  // The same file name in another folder is another module.
  EXPECT_EQ(m_factory->RegisterModulePathExport(ID_ONE, ModulePath("other/qvFixtureA").c_str(), "CreateFixtureObject"),
            Result::InvalidArgument);
  // The export is part of the comparison: one module with another function is a different
  // registration.
  EXPECT_EQ(m_factory->RegisterModulePathExport(ID_ONE, path.c_str(), "CreateNothing"), Result::InvalidArgument);
  EXPECT_EQ(Tag(ID_ONE), 1u);
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  // One registration is left and keeps the module loaded. With the last one it goes, which also
  // shows that the refused attempts above kept no load reference.
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(InstanceFactory, AHostPathRegistrationKeepsItsFirstFlags) {
  qv::WString path = ModulePath("qvFixtureB");
  qv::IModuleLifetimeMgr* host = qv::GetModuleLifetimeMgr();
  ASSERT_EQ(m_factory->RegisterHostPath(fixture::CLSID_Fixture, path.c_str(), host, 0), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));  // the host loads it at the first creation
  // Flags are not part of the comparison: this counts as the same registration, and the flags
  // given here are dropped.
  EXPECT_EQ(m_factory->RegisterHostPath(fixture::CLSID_Fixture, path.c_str(), host, qv::MODULE_CREATE_VERIFY),
            Result::Ok);
  // The host is part of the comparison. Path and flags equal those of the first registration, so
  // the other host alone causes the refusal.
  qvtest::CFakeModuleHost other;
  EXPECT_EQ(m_factory->RegisterHostPath(fixture::CLSID_Fixture, path.c_str(), &other, 0), Result::InvalidArgument);
  // No verifier is installed: only the first registration's flags let the creation through.
  EXPECT_EQ(Tag(fixture::CLSID_Fixture), 2u);
}

TEST_F(InstanceFactory, ACreationFunctionInAnotherModuleKeepsItLoaded) {
  qv::WString path = ModulePath("qvFixtureB");
  HMODULE own = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  // A pointer into the module's code. It stays callable only while the module is loaded, so the
  // factory has to take a load reference of its own when it registers the function.
  auto create = hosting::Export<qv::InstanceCreateFunction>(own, "CreateFixtureObject");
  ASSERT_EQ(m_factory->RegisterCreateFunction(ID_ONE, create), Result::Ok);
  // Gives up the test's reference. From here on the registration's own keeps the module loaded,
  // and Unregister gives it back.
  FreeLibrary(own);
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_EQ(Tag(ID_ONE), 2u);
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));
  // A function of the executable itself needs no pin.
  EXPECT_EQ(m_factory->RegisterCreateFunction(ID_TWO, &MakeCollection), Result::Ok);
}

TEST_F(InstanceFactory, WithoutKernel32TheModuleListFindsTheModuleToPin) {
  // A system folder that has the process-status library but no kernel32.
  std::string system = m_folder + "/system";
  std::filesystem::create_directories(system);
  // The real system folder is read here, before the setting is pointed at the substitute folder
  // below.
  std::filesystem::create_symlink(qvp::GetConfigFolder(qvp::ConfigKey::SystemDir) + "/psapi" QV_MODULE_SUFFIX,
                                  system + "/psapi" QV_MODULE_SUFFIX);
  std::string saved = qvp::GetConfigFolder(qvp::ConfigKey::SystemDir);
  qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, system);
  qv::WString path = ModulePath("qvFixtureB");
  HMODULE own = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  // The result is kept and judged later: a failed ASSERT leaves the test at once, and the system
  // folder, a setting of the whole process, has to be put back first.
  Result registered = m_factory->RegisterCreateFunction(
      ID_ONE, hosting::Export<qv::InstanceCreateFunction>(own, "CreateFixtureObject"));
  FreeLibrary(own);
  qvp::SetConfigFolder(qvp::ConfigKey::SystemDir, saved);
  ASSERT_EQ(registered, Result::Ok);
  EXPECT_TRUE(IsLoaded(path));
  EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_FALSE(IsLoaded(path));
}

TEST_F(InstanceFactory, ABorrowedModuleHandleIsNeverFreed) {
  qv::WString path = ModulePath("qvFixtureC");
  HMODULE own = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(own, nullptr);
  // Registers a handle the test owns. The factory uses the module without a load reference, so the
  // test must keep it loaded as long as the registration is in use.
  ASSERT_EQ(m_factory->RegisterModule(fixture::CLSID_Fixture, own), Result::Ok);
  EXPECT_EQ(m_factory->RegisterModule(fixture::CLSID_Fixture, own), Result::Ok);
  EXPECT_EQ(m_factory->RegisterModulePath(fixture::CLSID_Fixture, path.c_str()), Result::Ok);  // the same module
  EXPECT_EQ(m_factory->RegisterModulePath(fixture::CLSID_Fixture, ModulePath("qvFixtureB").c_str()),
            Result::InvalidArgument);
  EXPECT_EQ(Tag(fixture::CLSID_Fixture), 8u);
  ASSERT_EQ(m_factory->RegisterModuleExport(ID_ONE, own, "CreateFixtureObject"), Result::Ok);
  EXPECT_EQ(m_factory->RegisterModuleExport(ID_ONE, own, "CreateFixtureObject"), Result::Ok);
  EXPECT_EQ(m_factory->RegisterModuleExport(ID_ONE, own, "CreateNothing"), Result::InvalidArgument);
  // ID_TWO is still free, so the refusal can only be about the export and not about a clash with
  // an earlier registration.
  EXPECT_EQ(m_factory->RegisterModuleExport(ID_TWO, own, "NoSuchExport"), Result::ExportNotFound);
  EXPECT_EQ(Tag(ID_ONE), 8u);
  // Three accepted registrations: two by handle and one by path, the one for qvFixtureB having
  // been refused. ID_ONE has two, as "CreateNothing" was refused.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m_factory->Unregister(fixture::CLSID_Fixture), Result::Ok);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(m_factory->Unregister(ID_ONE), Result::Ok);
  EXPECT_TRUE(IsLoaded(path));  // the caller's reference is still there
  // This drops the last reference. Were the module still loaded afterwards, the factory would have
  // kept one, for instance from the registration by path.
  FreeLibrary(own);
  EXPECT_FALSE(IsLoaded(path));
}
