/*
 * Checks the registry that maps ids to service objects, once globally and once for each context
 * id. The two kinds of entry are kept apart: a lookup in one never answers from the other.
 * Reference counts are checked throughout, because the registry holds one reference for each
 * registration, gives one to the caller of a lookup, and has to return its own on unregistering or
 * at its end.
 */
#include <gtest/gtest.h>

#include "FrameworkTestSupport.h"
#include "ServiceRegistryImpl.h"

namespace {

constexpr GUID kIdA = framework::MakeGuid("11111111-0000-0000-0000-000000000001");
constexpr GUID kIdB = framework::MakeGuid("11111111-0000-0000-0000-000000000002");

class ServiceRegistry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CServiceRegistryImpl::Create(m_registry.Receive()), S_OK); }
  qv::CObjectPtr<IServiceRegistry> m_registry;
};

TEST_F(ServiceRegistry, FirstGlobalRegistrationWinsAndLookupsHandOutAReference) {
  qv::CObjectPtr<CTestObject> first;
  first.Attach(CTestObject::New());
  qv::CObjectPtr<CTestObject> second;
  second.Attach(CTestObject::New());
  EXPECT_EQ(m_registry->Register(kIdA, first), S_OK);
  EXPECT_EQ(m_registry->Register(kIdA, second), E_FAIL);
  // One reference is the test's and one the registry's. The refused object stays at 1, so a failed
  // registration keeps nothing.
  EXPECT_EQ(first->Count(), 2u);
  EXPECT_EQ(second->Count(), 1u);

  qv::CObjectPtr<qv::IObject> found;
  EXPECT_EQ(m_registry->QueryService(kIdA, found.Receive()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<qv::IObject*>(first.Get()));
  // The lookup added a third reference, which found now owns.
  EXPECT_EQ(first->Count(), 3u);

  // An absent id leaves the out pointer as it was.
  qv::IObject* untouched = reinterpret_cast<qv::IObject*>(0x1234);
  EXPECT_EQ(m_registry->QueryService(kIdB, &untouched), E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<qv::IObject*>(0x1234));
  // The id is free, so the refusal is due to the null object alone.
  EXPECT_EQ(m_registry->Register(kIdB, nullptr), E_FAIL);
  EXPECT_EQ(m_registry->RegisterForContext(1, kIdB, nullptr), E_FAIL);
}

TEST_F(ServiceRegistry, ContextLookupsNeverFallBackToTheGlobals) {
  qv::CObjectPtr<CTestObject> global;
  global.Attach(CTestObject::New());
  qv::CObjectPtr<CTestObject> local;
  local.Attach(CTestObject::New());
  ASSERT_EQ(m_registry->Register(kIdA, global), S_OK);
  qv::CObjectPtr<qv::IObject> found;
  // The id is registered globally, yet context 7 does not see it.
  EXPECT_EQ(m_registry->QueryServiceForContext(7, kIdA, found.Receive()), E_FAIL);
  ASSERT_EQ(m_registry->RegisterForContext(7, kIdA, local), S_OK);
  // The first registration wins inside a context too, so local stays in place.
  EXPECT_EQ(m_registry->RegisterForContext(7, kIdA, global), E_FAIL);
  EXPECT_EQ(m_registry->QueryServiceForContext(7, kIdA, found.Receive()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<qv::IObject*>(local.Get()));
  // Context 8 has no entry of its own, and that of context 7 does not serve it.
  EXPECT_EQ(m_registry->QueryServiceForContext(8, kIdA, found.Receive()), E_FAIL);
  // The no-context id is stored like any other and is not the globals.
  ASSERT_EQ(m_registry->RegisterForContext(NO_CONTEXT, kIdB, local), S_OK);
  EXPECT_EQ(m_registry->QueryService(kIdB, found.Receive()), E_FAIL);
}

TEST_F(ServiceRegistry, UnregisterNeedsTheRegisteredObject) {
  qv::CObjectPtr<CTestObject> object;
  object.Attach(CTestObject::New());
  qv::CObjectPtr<CTestObject> other;
  other.Attach(CTestObject::New());
  ASSERT_EQ(m_registry->Register(kIdA, object), S_OK);
  // Both the id and the object have to match, so a caller cannot remove a service that someone
  // else registered.
  EXPECT_EQ(m_registry->Unregister(kIdA, other), E_FAIL);
  EXPECT_EQ(m_registry->Unregister(kIdA, nullptr), E_FAIL);
  EXPECT_EQ(m_registry->Unregister(kIdA, object), S_OK);
  // Back to 1: the registry has returned its reference, and the failed attempts before it changed
  // nothing.
  EXPECT_EQ(object->Count(), 1u);
  EXPECT_EQ(m_registry->Unregister(kIdA, object), E_FAIL);

  // The last service of a context takes the context's map with it; a new one starts afresh.
  ASSERT_EQ(m_registry->RegisterForContext(3, kIdA, object), S_OK);
  EXPECT_EQ(m_registry->UnregisterForContext(3, kIdA, other), E_FAIL);
  EXPECT_EQ(m_registry->UnregisterForContext(3, kIdA, object), S_OK);
  qv::CObjectPtr<qv::IObject> found;
  EXPECT_EQ(m_registry->QueryServiceForContext(3, kIdA, found.Receive()), E_FAIL);
  // Registering a different object succeeds only because the earlier entry is really gone; a
  // leftover would refuse it as a duplicate.
  ASSERT_EQ(m_registry->RegisterForContext(3, kIdA, other), S_OK);
  EXPECT_EQ(m_registry->QueryServiceForContext(3, kIdA, found.Receive()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<qv::IObject*>(other.Get()));
}

TEST_F(ServiceRegistry, FinalReleaseReleasesEverythingStillRegistered) {
  qv::CObjectPtr<CTestObject> a;
  a.Attach(CTestObject::New());
  qv::CObjectPtr<CTestObject> b;
  b.Attach(CTestObject::New());
  ASSERT_EQ(m_registry->Register(kIdA, a), S_OK);
  ASSERT_EQ(m_registry->RegisterForContext(4, kIdA, b), S_OK);
  // b is now registered in two contexts, so the registry holds two references to it.
  ASSERT_EQ(m_registry->RegisterForContext(5, kIdB, b), S_OK);
  // Drops the fixture's reference, the last one, with all three registrations still in place.
  m_registry.Release();
  EXPECT_EQ(a->Count(), 1u);
  // Both context entries gave their reference back, which takes the count from 3 to the test's own
  // 1.
  EXPECT_EQ(b->Count(), 1u);
}

}  // namespace
