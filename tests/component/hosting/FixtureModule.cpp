// A small component module for the hosting tests. Compile definitions choose what it lacks:
// FIXTURE_PLAIN_FACTORY (a factory without the hosted form), FIXTURE_NO_OBJECT_COUNT.
#include <windows.h>

#include <atomic>
#include <new>

#include "FixtureIds.h"
#include "qvHostedObject.h"
#include "qvModuleState.h"
#include "qvObjectFactory.h"

namespace {

// The gate's two events belong to the test: this module signals one and waits for the other, but
// closes neither.
std::atomic<HANDLE> g_entered{nullptr};
std::atomic<HANDLE> g_proceed{nullptr};
qv::IModuleLifetimeMgr* g_unloadHost = nullptr;
HANDLE g_unloaded = nullptr;

// With a gate set, signals that a creation is inside the module and waits until it may go on.
void PassGate() {
  HANDLE entered = g_entered.load();
  HANDLE proceed = g_proceed.load();
  // A single null handle is enough to leave the gate open.
  if (entered == nullptr || proceed == nullptr) return;
  // Signalled before the wait, so the test knows that a creation is inside the module and stays
  // there until `proceed` is set.
  SetEvent(entered);
  WaitForSingleObject(proceed, INFINITE);
}

class CFixtureObject : public qv::CHostedObject, public fixture::IFixture {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == fixture::IID_IFixture) {
      return qv::AnswerInterface(static_cast<fixture::IFixture*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint32_t GetTag() override { return FIXTURE_TAG; }
};

class CFixtureFactory : public qv::CHostedObject, public qv::IHostedObjectFactory {
 public:
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    bool hosted = interfaceId == qv::IID_IHostedObjectFactory;
#ifdef FIXTURE_PLAIN_FACTORY
    // Refuses the hosted id but still answers the plain factory id below, so a caller has to make
    // do with the CreateInstance that takes no host.
    if (hosted) {
      *out = nullptr;
      return qv::Result::NoInterface;
    }
#endif
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IObjectFactory || hosted) {
      return qv::AnswerInterface(static_cast<qv::IHostedObjectFactory*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  qv::Result CreateInstance(const GUID& interfaceId, void** out) override {
    // Goes through the hosted form, so both ways of creating pass the gate, and pass it once.
    return CreateInstance(interfaceId, out, nullptr);
  }
  qv::Result CreateInstance(const GUID& interfaceId, void** out, qv::IModuleLifetimeMgr* host) override {
    PassGate();
    return qv::CreateHostedObject<CFixtureObject>(interfaceId, out, host);
  }
};

// The global instance ties this to the module's lifetime: the constructor runs during the load,
// the destructor during the unload.
struct CModuleState {
  CModuleState() {
    HMODULE module = nullptr;
    // The address of a variable in this module identifies the module without its file name. The
    // handle is taken without a reference, as a module holding one on itself would not be
    // unloaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&g_unloaded), &module);
    qv::SetCurrentModule(module);
  }
  // An unload that calls back into the module host, as a module releasing what it holds would.
  ~CModuleState() {
    if (g_unloadHost != nullptr) {
      g_unloadHost->UnlockModule(qv::GetCurrentModule());
      g_unloadHost->LockModule(qv::GetCurrentModule());
      // Gives back the reference from CallBackOnUnload, after the last use of the host. The event
      // is set once all three calls have returned, so it also shows that none of them hung.
      g_unloadHost->Release();
      SetEvent(g_unloaded);
    }
  }
} g_state;

}  // namespace

FIXTURE_EXPORT qv::Result GetFactory(const GUID& objectId, qv::IObject** out) {
  if (out == nullptr || objectId != fixture::CLSID_Fixture) return qv::Result::InvalidArgument;
  CFixtureFactory* factory = new (std::nothrow) CFixtureFactory();
  if (factory == nullptr) return qv::Result::OutOfMemory;
  return qv::AnswerInterface(static_cast<qv::IHostedObjectFactory*>(factory), reinterpret_cast<void**>(out));
}

#ifndef FIXTURE_NO_OBJECT_COUNT
FIXTURE_EXPORT uint32_t GetObjectCount() { return qv::GetLiveObjectCount(); }
#endif

FIXTURE_EXPORT qv::IObject* CreateFixtureObject() {
  CFixtureObject* object = new (std::nothrow) CFixtureObject();
  // The reference handed to the caller. After a failed allocation this is skipped, and the cast of
  // a null pointer below stays null.
  if (object != nullptr) object->AddRef();
  return static_cast<fixture::IFixture*>(object);
}

FIXTURE_EXPORT qv::IObject* CreateNothing() { return nullptr; }

FIXTURE_EXPORT void SetGate(HANDLE entered, HANDLE proceed) {
  // PassGate reads the handles in the opposite order. A creation that sees the new `entered`
  // therefore sees the new `proceed` too, and cannot slip through a gate that is half set.
  g_proceed = proceed;
  g_entered = entered;
}

// Makes nothing: the object would outlive the module once its registration is gone.
FIXTURE_EXPORT qv::IObject* CreateGated() {
  PassGate();
  return nullptr;
}

FIXTURE_EXPORT void CallBackOnUnload(qv::IModuleLifetimeMgr* host, HANDLE unloaded) {
  // The host is used as late as the unload, so a reference keeps it alive until then. `host` must
  // not be null.
  host->AddRef();
  g_unloadHost = host;
  g_unloaded = unloaded;
}
