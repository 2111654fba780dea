/*
 * Checks the life of a hosted object: interface queries, reference counts, the link to its host,
 * and the final Release, which runs Uninitialize, destroys the object and then unlocks the module
 * through the host. A new object starts with no references, so tests call AddRef right after new.
 * To read a count they use the value returned by AddRef and balance it with Release.
 * CFakeModuleHost records what reaches the host.
 */
#include <gtest/gtest.h>

#include "FakeModuleHost.h"
#include "qvHostedObject.h"
#include "qvModuleState.h"

namespace {

// {5F0B3F0E-1111-4A2B-9C3D-000000000001}
constexpr GUID IID_ITestThing = {0x5F0B3F0E, 0x1111, 0x4A2B, {0x9C, 0x3D, 0, 0, 0, 0, 0, 1}};

class ITestThing : public qv::IObject {
 public:
  virtual int Value() = 0;

 protected:
  // Protected and not virtual, so nobody can delete through this interface; the object has to end
  // through Release.
  ~ITestThing() = default;
};

// The host passed to the constructor is only watched by the destructor. It is not the stored host,
// which is set through SetHost or Attach.
class CTestThing : public qv::CHostedObject, public ITestThing {
 public:
  explicit CTestThing(bool* destroyed = nullptr, const qvtest::CFakeModuleHost* host = nullptr)
      : m_destroyed(destroyed), m_watchHost(host) {}
  ~CTestThing() override {
    if (m_destroyed) *m_destroyed = true;
    // The unlock must come after this destructor.
    if (m_watchHost) m_unlocksAtDestruction = m_watchHost->m_unlocks;
  }

  qv::Result QueryInterface(const GUID& iid, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (iid == qv::PRIMARY_INTERFACE_ID || iid == IID_ITestThing) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  void Uninitialize() override { ++m_uninitialized; }
  int Value() override { return 7; }

  bool* m_destroyed;
  const qvtest::CFakeModuleHost* m_watchHost;
  int m_uninitialized = 0;
  // Static because the object is gone when the test reads it. The start value -1 tells "no
  // destructor recorded it" apart from "no unlock yet", which is 0.
  static inline int m_unlocksAtDestruction = -1;
};

}  // namespace

TEST(HostedObject, QueryInterfaceFollowsTheRule) {
  CTestThing* thing = new CTestThing();
  thing->AddRef();
  EXPECT_EQ(thing->QueryInterface(IID_ITestThing, nullptr), qv::Result::InvalidArgument);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(thing->QueryInterface(IID_IUnknown, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(thing->AddRef(), 2u);  // nothing was added by the failed queries
  thing->Release();
  qv::CObjectPtr<ITestThing> primary;
  ASSERT_EQ(primary.QueryFrom(static_cast<ITestThing*>(thing), qv::PRIMARY_INTERFACE_ID), qv::Result::Ok);
  EXPECT_EQ(primary->Value(), 7);
  // One reference from the test, one held by primary and this one make 3, so the successful query
  // added exactly one.
  EXPECT_EQ(thing->AddRef(), 3u);
  thing->Release();
  primary.Release();
  thing->Release();
}

TEST(HostedObject, ReadyMadeQueryForms) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv::CHostedObject::QueryNoInterface(qv::PRIMARY_INTERFACE_ID, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(qv::CHostedObject::QueryNoInterface(IID_ITestThing, nullptr), qv::Result::InvalidArgument);

  CTestThing* thing = new CTestThing();
  thing->AddRef();
  ASSERT_EQ(qv::CHostedObject::QueryInterfaceSelf(thing, qv::PRIMARY_INTERFACE_ID, &out), qv::Result::Ok);
  // The class has two bases, so its parts can have different addresses. Through a void pointer the
  // caller must get the IObject address, hence the casts before the comparison.
  EXPECT_EQ(out, static_cast<qv::IObject*>(static_cast<ITestThing*>(thing)));
  // This form answers only the primary id, although the object's own QueryInterface also knows
  // IID_ITestThing.
  EXPECT_EQ(qv::CHostedObject::QueryInterfaceSelf(thing, IID_ITestThing, &out), qv::Result::NoInterface);
  // The successful query added a reference, so two releases are needed: 2 to 1, then 1 to 0.
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_EQ(thing->Release(), 0u);
}

TEST(HostedObject, FinalReleaseWithoutHostDestroysAndCallsNoHost) {
  bool destroyed = false;
  CTestThing* thing = new CTestThing(&destroyed);
  thing->AddRef();
  thing->AddRef();
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_TRUE(destroyed);
}

TEST(HostedObject, FinalReleaseUnlocksOnceAfterDestructionWithHostStillAlive) {
  qvtest::CFakeModuleHost host;
  // The current module is global state, so the test puts it back to null at the end. The handle is
  // only compared with what UnlockModule receives.
  qv::SetCurrentModule(reinterpret_cast<HMODULE>(0x1234));
  bool destroyed = false;
  uint64_t refsDuringUnlock = 0;
  // Reads the host's count while UnlockModule is still running; afterwards it has already dropped
  // back to 1.
  host.m_onUnlock = [&] { refsDuringUnlock = host.m_refs; };
  CTestThing* thing = new CTestThing(&destroyed, &host);
  thing->AddRef();
  // SetHost takes a reference to the host but no module lock, yet the final Release unlocks once.
  // Whoever calls SetHost must therefore already have counted a lock for this object.
  thing->SetHost(&host);
  EXPECT_EQ(host.m_refs, 2u);
  EXPECT_EQ(thing->GetHost(), &host);
  thing->Release();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(CTestThing::m_unlocksAtDestruction, 0);
  EXPECT_EQ(host.m_unlocks, 1);
  EXPECT_EQ(host.m_lastModule, reinterpret_cast<HMODULE>(0x1234));
  EXPECT_EQ(refsDuringUnlock, 2u);  // the extra reference keeps the host alive during the call
  EXPECT_EQ(host.m_refs, 1u);
  qv::SetCurrentModule(nullptr);
}

TEST(HostedObject, UninitializeRunsBeforeDestruction) {
  // The override is reached only while the object is still a complete CProbe. Called from a base
  // destructor, Uninitialize would no longer arrive here and the flag would stay false.
  struct CProbe : CTestThing {
    void Uninitialize() override { m_sawAlive = true; }
    ~CProbe() override { EXPECT_TRUE(m_sawAlive); }
    bool m_sawAlive = false;
  };
  auto* probe = new CProbe();
  probe->AddRef();
  probe->Release();
}

TEST(HostedObject, SetHostCountsReferences) {
  qvtest::CFakeModuleHost a, b;
  CTestThing* thing = new CTestThing();
  thing->AddRef();
  thing->SetHost(&a);
  thing->SetHost(&a);  // the same host changes nothing
  EXPECT_EQ(a.m_refs, 2u);
  // Changing hosts gives back the reference to a and takes one to b, without any unlock.
  thing->SetHost(&b);
  EXPECT_EQ(a.m_refs, 1u);
  EXPECT_EQ(b.m_refs, 2u);
  thing->SetHost(nullptr);
  EXPECT_EQ(b.m_refs, 1u);
  EXPECT_EQ(thing->GetHost(), nullptr);
  thing->Release();
  EXPECT_EQ(a.m_unlocks + b.m_unlocks, 0);  // no host at the end: no unlock
}

TEST(HostedObject, AttachLocksAndFinalReleaseUnlocksTheSameHost) {
  qvtest::CFakeModuleHost host, other;
  CTestThing* thing = new CTestThing();
  thing->AddRef();
  // The lock is tried before the host is stored, so a refusal leaves no host and no extra
  // reference.
  other.m_lockResult = qv::Result::AccessDenied;
  EXPECT_EQ(thing->Attach(&other), qv::Result::AccessDenied);
  EXPECT_EQ(thing->GetHost(), nullptr);
  EXPECT_EQ(other.m_refs, 1u);

  // Unlike SetHost, Attach takes the module lock itself, which the unlock in the final Release
  // balances.
  ASSERT_EQ(thing->Attach(&host), qv::Result::Ok);
  EXPECT_EQ(host.m_locks, 1);
  EXPECT_EQ(thing->GetHost(), &host);
  // Now a host is already stored. The refusal must keep both it and its lock, so the later unlock
  // goes to host and not to other.
  other.m_lockResult = qv::Result::Fail;
  EXPECT_EQ(thing->Attach(&other), qv::Result::Fail);
  EXPECT_EQ(thing->GetHost(), &host);  // a refused attach leaves the stored host

  thing->Release();
  EXPECT_EQ(host.m_unlocks, 1);
  EXPECT_EQ(other.m_unlocks, 0);
  EXPECT_EQ(host.m_refs, 1u);
}

TEST(HostedObject, AttachNullClearsTheHost) {
  qvtest::CFakeModuleHost host;
  CTestThing* thing = new CTestThing();
  thing->AddRef();
  thing->SetHost(&host);
  // Null needs no lock and succeeds. The old host loses its reference, and the final Release then
  // has nobody to unlock.
  EXPECT_EQ(thing->Attach(nullptr), qv::Result::Ok);
  EXPECT_EQ(thing->GetHost(), nullptr);
  EXPECT_EQ(host.m_refs, 1u);
  thing->Release();
  EXPECT_EQ(host.m_unlocks, 0);
}

TEST(HostedObject, LiveObjectCountCountsObjectsNotReferences) {
  uint32_t base = qv::GetLiveObjectCount();
  CTestThing* things[3] = {new CTestThing(), new CTestThing(), new CTestThing()};
  // Two references per object show the difference: the live count stays at base + 3 and drops only
  // when an object's second reference goes.
  for (CTestThing* t : things) {
    t->AddRef();
    t->AddRef();
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), base + 3);
  things[0]->Release();
  things[0]->Release();
  EXPECT_EQ(qv::GetLiveObjectCount(), base + 2);
  for (int i = 1; i < 3; ++i) {
    things[i]->Release();
    things[i]->Release();
  }
  EXPECT_EQ(qv::GetLiveObjectCount(), base);
}

TEST(ObjectPtr, HoldsOneReference) {
  CTestThing* thing = new CTestThing();
  thing->AddRef();
  {
    qv::CObjectPtr<ITestThing> a(thing);
    qv::CObjectPtr<ITestThing> b = a;
    // The move hands b's reference to c without changing the count. The test, a and c hold 3, so
    // the AddRef below returns 4.
    qv::CObjectPtr<ITestThing> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(thing->AddRef(), 4u);
    thing->Release();
    a = c;  // same object: no change
    EXPECT_EQ(thing->AddRef(), 4u);
    thing->Release();
    // Detach gives up the pointer without releasing it, and Attach takes it back without adding a
    // reference. At the end of the block a and c release theirs, which leaves only the test's own.
    ITestThing* raw = c.Detach();
    EXPECT_EQ(raw, static_cast<ITestThing*>(thing));
    c.Attach(raw);
  }
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(qv::NotImplementedStub(), E_NOTIMPL);
}
