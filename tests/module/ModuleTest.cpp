// Drives the built module only through its exports, as the service host does.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "FakeModuleHost.h"
#include "IFrameworkHost.h"
#include "qvObjectFactory.h"
#include "qvWString.h"

namespace {

// {A3386E26-46D7-44ED-9122-4CA5730E3710}
constexpr GUID CLSID_USER_SESSION = {0xA3386E26, 0x46D7, 0x44ED, {0x91, 0x22, 0x4C, 0xA5, 0x73, 0x0E, 0x37, 0x10}};
// {FF2FD527-5BAC-4FAE-A73C-2BEF0C53DAFE}
constexpr GUID CLSID_FRAMEWORK_HOST = {0xFF2FD527, 0x5BAC, 0x4FAE, {0xA7, 0x3C, 0x2B, 0xEF, 0x0C, 0x53, 0xDA, 0xFE}};
// {4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}
constexpr GUID MODULE_TRACE_PROVIDER = {0x4FE3F2A4, 0x9FC2, 0x46FF, {0x81, 0x9D, 0xA5, 0xEE, 0x77, 0x55, 0x24, 0x7A}};

// GetProcAddress gives an untyped address, so these two signatures have to match the exported
// functions exactly; the compiler cannot check the casts in SetUp.
typedef qv::Result (*GetFactoryFn)(const GUID&, qv::IObject**);
typedef uint32_t (*GetObjectCountFn)();

// Loads the module from the test program's folder before a test and unloads it afterwards. In
// between it uses the module's own object count as a leak check: the count noted in SetUp has to
// be reached again in TearDown, so a test must drop its references before it ends.
class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    WCHAR path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    ASSERT_GT(length, 0u);
    qv::WString file(path, length);
    size_t slash = file.find_last_of(TEXT("/\\"));
    ASSERT_NE(slash, qv::WString::npos);
    file = file.substr(0, slash + 1) + TEXT("qvSvcChromiumPlugin.dll");
    // LOAD_WITH_ALTERED_SEARCH_PATH calls for a full path, which is why the file name is built
    // from the program's own path instead of being passed bare.
    m_module = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(m_module, nullptr) << GetLastError();
    m_getFactory = reinterpret_cast<GetFactoryFn>(GetProcAddress(m_module, "GetFactory"));
    m_getObjectCount = reinterpret_cast<GetObjectCountFn>(GetProcAddress(m_module, "GetObjectCount"));
    ASSERT_NE(m_getFactory, nullptr);
    ASSERT_NE(m_getObjectCount, nullptr);
    // Taken before a test makes an object, so later counts can be stated relative to it.
    m_base = m_getObjectCount();
  }
  void TearDown() override {
    // A null handle means the load failed or the test unloaded the module itself. Both checks are
    // skipped then, since m_getObjectCount would point into code that is no longer mapped.
    if (m_module != nullptr) {
      if (m_getObjectCount != nullptr) {
        EXPECT_EQ(m_getObjectCount(), m_base);  // every object was released
      }
      EXPECT_TRUE(FreeLibrary(m_module));
    }
  }

  // Asks for the factory as a plain IObject and then queries the hosted interface from it. The
  // first pointer goes out of scope on return, so the caller's pointer is what keeps the factory
  // alive. EXPECT is used because ASSERT cannot leave a function that returns a value.
  qv::CObjectPtr<qv::IHostedObjectFactory> Factory() {
    qv::CObjectPtr<qv::IObject> object;
    EXPECT_EQ(m_getFactory(CLSID_USER_SESSION, object.Receive()), qv::Result::Ok);
    qv::CObjectPtr<qv::IHostedObjectFactory> factory;
    EXPECT_EQ(factory.QueryFrom(object, qv::IID_IHostedObjectFactory), qv::Result::Ok);
    return factory;
  }

  HMODULE m_module = nullptr;
  GetFactoryFn m_getFactory = nullptr;
  GetObjectCountFn m_getObjectCount = nullptr;
  uint32_t m_base = 0;
};

}  // namespace

TEST_F(Module, ExportsOnlyItsTwoFunctions) {
  EXPECT_EQ(GetProcAddress(m_module, "DllMain"), nullptr);
  EXPECT_EQ(GetProcAddress(m_module, "GetModuleLifetimeMgr"), nullptr);
  // A freshly loaded module counts no objects, so its own start-up must not leave a counted one.
  EXPECT_EQ(m_base, 0u);
}

TEST_F(Module, GetFactoryRefusesNullOutAndUnknownIds) {
  EXPECT_EQ(m_getFactory(CLSID_USER_SESSION, nullptr), qv::Result::InvalidArgument);
  // A made-up address that is compared and not followed. It shows that an unknown class id leaves
  // the out pointer as it was, unlike QueryInterface on the factory, which sets it to null when it
  // fails.
  qv::IObject* sentinel = reinterpret_cast<qv::IObject*>(0x1234);
  qv::IObject* out = sentinel;
  EXPECT_EQ(m_getFactory(qv::IID_IObjectFactory, &out), qv::Result::InvalidArgument);
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(m_getFactory(CLSID_FRAMEWORK_HOST, &out), qv::Result::Ok);
  // A raw pointer holds this factory, so its single reference has to be given back by hand before
  // the count is compared.
  out->Release();
  EXPECT_EQ(m_getObjectCount(), m_base);
}

// With a base of 0 the count runs 0, 1, 2, 1, 0. Two calls for the same class id give two separate
// objects, and Release returns the references left, so 0 means that the factory is gone.
TEST_F(Module, EachGetFactoryMakesANewCountedFactory) {
  qv::IObject* first = nullptr;
  qv::IObject* second = nullptr;
  ASSERT_EQ(m_getFactory(CLSID_USER_SESSION, &first), qv::Result::Ok);
  EXPECT_EQ(m_getObjectCount(), m_base + 1);
  ASSERT_EQ(m_getFactory(CLSID_USER_SESSION, &second), qv::Result::Ok);
  EXPECT_EQ(m_getObjectCount(), m_base + 2);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(m_getObjectCount(), m_base + 1);
  EXPECT_EQ(second->Release(), 0u);
  EXPECT_EQ(m_getObjectCount(), m_base);
}

TEST_F(Module, FactoryAnswersBothFactoryInterfacesWithOnePointer) {
  qv::CObjectPtr<qv::IHostedObjectFactory> factory = Factory();
  void* plain = nullptr;
  void* hosted = nullptr;
  void* primary = nullptr;
  ASSERT_EQ(factory->QueryInterface(qv::IID_IObjectFactory, &plain), qv::Result::Ok);
  ASSERT_EQ(factory->QueryInterface(qv::IID_IHostedObjectFactory, &hosted), qv::Result::Ok);
  ASSERT_EQ(factory->QueryInterface(qv::PRIMARY_INTERFACE_ID, &primary), qv::Result::Ok);
  EXPECT_EQ(plain, hosted);
  EXPECT_EQ(primary, hosted);
  // The three successful queries added a reference each. They are given back here, while the smart
  // pointer's own reference keeps the factory usable for the calls below.
  for (int i = 0; i < 3; ++i) factory->Release();
  // Starts as a non-null value so that the null seen afterwards must have been written by the
  // failing query.
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(CLSID_USER_SESSION, &none), qv::Result::NoInterface);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(factory->QueryInterface(qv::IID_IObjectFactory, nullptr), qv::Result::InvalidArgument);
}

TEST_F(Module, CreateInstanceFailuresLeaveNoObjectAndTouchNoHost) {
  qv::CObjectPtr<qv::IHostedObjectFactory> factory = Factory();
  // The factory itself is counted, so the failures below are measured against the count with it
  // alive.
  uint32_t withFactory = m_getObjectCount();
  qvtest::CFakeModuleHost host;
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(CLSID_USER_SESSION, nullptr, &host), qv::Result::InvalidArgument);
  // An interface the plug-in does not answer.
  EXPECT_EQ(factory->CreateInstance(qv::IID_IObjectFactory, &out, &host), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(m_getObjectCount(), withFactory);
  // The one reference is the test's own. With the lock and unlock sum at 0 as well, a refused
  // creation has not left a trace on the host.
  EXPECT_EQ(host.m_refs, 1u);
  EXPECT_EQ(host.m_locks + host.m_unlocks, 0);
}

TEST_F(Module, TheUserSessionPlugInIsCreatedWithItsUIThreadAndLeavesNothingBehind) {
  qv::CObjectPtr<qv::IHostedObjectFactory> factory = Factory();
  const uint32_t withFactory = m_getObjectCount();
  qvtest::CFakeModuleHost host;
  void* out = nullptr;
  ASSERT_EQ(factory->CreateInstance(CLSID_USER_SESSION, &out, &host), qv::Result::Ok);
  ASSERT_NE(out, nullptr);
  // The plug-in, the UI thread and its hidden window live; the plug-in keeps the host. The module's
  // own module host, made now and kept until the module unloads, is not counted.
  EXPECT_EQ(m_getObjectCount(), withFactory + 3);
  EXPECT_EQ(host.m_refs, 2u);
  // The last reference ends the plug-in, and the count is read straight after it. The UI thread
  // and its window must therefore be gone by the time Release returns, not some time later.
  EXPECT_EQ(static_cast<qv::IObject*>(out)->Release(), 0u);
  EXPECT_EQ(m_getObjectCount(), withFactory);  // the UI thread went with its last reference
  EXPECT_EQ(host.m_refs, 1u);
  EXPECT_EQ(host.m_unlocks, 1);
  // A second plug-in makes a new UI thread and leaves nothing more behind.
  out = nullptr;
  // The host argument is left at its default here, so the plug-in is created without the fake
  // host.
  ASSERT_EQ(factory->CreateInstance(qv::PRIMARY_INTERFACE_ID, &out), qv::Result::Ok);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<qv::IObject*>(out)->Release(), 0u);
  EXPECT_EQ(m_getObjectCount(), withFactory);
}

TEST_F(Module, ReloadsAfterUnload) {
  ASSERT_TRUE(FreeLibrary(m_module));
  // Called by hand to load the module again. It replaces the handle, both function pointers and
  // the base count, which belonged to the unloaded copy, and TearDown then frees the new one.
  SetUp();
  EXPECT_EQ(m_getObjectCount(), 0u);
}

TEST_F(Module, FrameworkHostWithAnOpenContextLeavesNothingBehind) {
  {
    // The block ends the lives of the factory pointers and the fake host before the object count
    // is read and the module is freed. A pointer released after FreeLibrary would call into
    // unmapped code.
    qv::CObjectPtr<qv::IObject> object;
    ASSERT_EQ(m_getFactory(CLSID_FRAMEWORK_HOST, object.Receive()), qv::Result::Ok);
    qv::CObjectPtr<qv::IHostedObjectFactory> factory;
    ASSERT_EQ(factory.QueryFrom(object, qv::IID_IHostedObjectFactory), qv::Result::Ok);
    qvtest::CFakeModuleHost host;
    qv::CObjectPtr<IFrameworkHost> framework;
    ASSERT_EQ(factory->CreateInstance(IID_IFrameworkHost, framework.ReceiveVoid(), &host), qv::Result::Ok);
    EXPECT_EQ(host.m_refs, 2u);  // the test's own and the host's
    ASSERT_EQ(framework->Initialize(3), S_OK);
    qv::CObjectPtr<IServiceRegistry> registry;
    ASSERT_EQ(framework->GetServiceRegistry(registry.Receive()), S_OK);
    // The same context number, 4, has to be created, then activated, and is then used for the
    // service query.
    ASSERT_EQ(framework->CreateContext(4), S_OK);
    ASSERT_EQ(framework->ActivateContext(4, true), S_OK);
    qv::CObjectPtr<qv::IObject> engine;
    EXPECT_EQ(registry->QueryServiceForContext(4, framework::MakeGuid("A98CCC28-796D-4FD8-BB75-F16C35ADF8A9"),
                                               engine.Receive()),
              S_OK);
    // The engine and the registry are given back before the shutdown, so what remains open is the
    // context alone.
    engine.Release();
    registry.Release();
    // Shut down with the context still open.
    EXPECT_EQ(framework->Uninitialize(), S_OK);
    // A second shutdown has to succeed as well, so callers may repeat it.
    EXPECT_EQ(framework->Uninitialize(), S_OK);
    framework.Release();
    EXPECT_EQ(host.m_refs, 1u);
  }
  EXPECT_EQ(m_getObjectCount(), 0u);
  // The handle value is kept for the lookup below, and m_module is cleared after the unload so
  // that TearDown does not free the module twice.
  const HMODULE module = m_module;
  ASSERT_TRUE(FreeLibrary(m_module));
  m_module = nullptr;
  WCHAR path[MAX_PATH];
  // A length of 0 says that the handle names no loaded module, so nothing the framework host
  // started still holds a reference to the library.
  EXPECT_EQ(GetModuleFileNameW(module, path, MAX_PATH), 0u);  // unloaded
}
