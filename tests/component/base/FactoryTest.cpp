/*
 * Checks how CreateHostedObject builds an object, using a probe that logs its steps in g_steps.
 * Globals make the probe fail at a chosen step; the tests then compare the log, the out pointer
 * and the counters of the fake host. The fixture resets the globals before a test and compares the
 * live object count after it, so a leaked object fails the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeModuleHost.h"
#include "qvModuleState.h"
#include "qvObjectFactory.h"

namespace {

// {5F0B3F0E-2222-4A2B-9C3D-000000000002}
constexpr GUID IID_IProbe = {0x5F0B3F0E, 0x2222, 0x4A2B, {0x9C, 0x3D, 0, 0, 0, 0, 0, 2}};

// The factory constructs the probe itself, so a test has no instance to set up beforehand. The log
// and the switches therefore live outside the class.
std::vector<std::string> g_steps;
qv::Result g_initializeResult = qv::Result::Ok;
bool g_throwInConstructor = false;

class CProbe : public qv::CHostedObject, public qv::IObject {
 public:
  CProbe() {
    // The throw comes before the log entry, and a destructor does not run for an object whose
    // constructor threw. A failed construction thus leaves g_steps empty.
    if (g_throwInConstructor) throw std::bad_alloc();
    g_steps.push_back("construct");
  }
  ~CProbe() override { g_steps.push_back("destroy"); }
  qv::Result QueryInterface(const GUID& iid, void** out) override {
    g_steps.push_back("query");
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (iid == qv::PRIMARY_INTERFACE_ID || iid == IID_IProbe) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result Initialize() override {
    g_steps.push_back("initialize");
    return g_initializeResult;
  }
  void SetHost(qv::IModuleLifetimeMgr* host) override {
    g_steps.push_back("sethost");
    // The base call stores the host; without it the final Release would have no host to unlock.
    CHostedObject::SetHost(host);
  }
};

class HostedCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps.clear();
    g_initializeResult = qv::Result::Ok;
    g_throwInConstructor = false;
    // The count covers objects outside the test as well, so TearDown compares with this starting
    // value and not with zero.
    m_base = qv::GetLiveObjectCount();
  }
  void TearDown() override { EXPECT_EQ(qv::GetLiveObjectCount(), m_base); }
  uint32_t m_base = 0;
};

using Steps = std::vector<std::string>;

}  // namespace

TEST_F(HostedCreation, RunsConstructQueryInitializeSetHostInOrder) {
  qvtest::CFakeModuleHost host;
  void* out = nullptr;
  ASSERT_EQ(qv::CreateHostedObject<CProbe>(IID_IProbe, &out, &host), qv::Result::Ok);
  EXPECT_EQ(g_steps, (Steps{"construct", "query", "initialize", "sethost"}));
  // One reference is the test's own and one belongs to the new object.
  EXPECT_EQ(host.m_refs, 2u);
  EXPECT_EQ(host.m_locks, 0);  // the host counted its lock itself; SetHost takes none
  auto* object = static_cast<qv::IObject*>(out);
  // Creation hands the caller exactly one reference, so a single Release destroys the object.
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(host.m_unlocks, 1);
  EXPECT_EQ(host.m_refs, 1u);
}

TEST_F(HostedCreation, NullHostSetsNoHostAndSuccessCodeIsInitializes) {
  // False is a success code, so the object is kept and the caller receives False instead of Ok.
  g_initializeResult = qv::Result::False;
  void* out = nullptr;
  ASSERT_EQ(qv::CreateHostedObject<CProbe>(qv::PRIMARY_INTERFACE_ID, &out, nullptr), qv::Result::False);
  EXPECT_EQ(g_steps, (Steps{"construct", "query", "initialize"}));
  static_cast<qv::IObject*>(out)->Release();
}

TEST_F(HostedCreation, FailuresDestroyTheObjectAndClearOut) {
  qvtest::CFakeModuleHost host;
  // A non-null start value proves that the factory itself clears out on failure.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv::CreateHostedObject<CProbe>(IID_IUnknown, &out, &host), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_steps, (Steps{"construct", "query", "destroy"}));

  g_steps.clear();
  // Initialize fails before SetHost is reached, so destroying the object must neither change the
  // host's references nor unlock the module.
  g_initializeResult = qv::Result::AccessDenied;
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv::CreateHostedObject<CProbe>(IID_IProbe, &out, &host), qv::Result::AccessDenied);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_steps, (Steps{"construct", "query", "initialize", "destroy"}));
  EXPECT_EQ(host.m_refs, 1u);
  EXPECT_EQ(host.m_unlocks, 0);

  g_steps.clear();
  g_throwInConstructor = true;
  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv::CreateHostedObject<CProbe>(IID_IProbe, &out, &host), qv::Result::OutOfMemory);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(g_steps.empty());

  // The constructor is still set to throw, which would give OutOfMemory. InvalidArgument therefore
  // points to out being checked before construction.
  EXPECT_EQ(qv::CreateHostedObject<CProbe>(IID_IProbe, nullptr, &host), qv::Result::InvalidArgument);
}
