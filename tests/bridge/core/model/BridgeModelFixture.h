// A dispatcher on the real browser and tab model, answering through a scripted sender.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "BridgeTestSupport.h"
#include "BrowserTestSupport.h"
#include "FakeComponent.h"
#include "ScriptManager.h"
#include "qvInstanceFactory.h"
#include "qvNewObject.h"

namespace bridge_test {

// Gives each test a ScriptManager wired to a CScriptedSender on top of the browser fixture, with
// fakes registered for usage statistics and host resolving. Tests push JSON text in through
// Dispatch, look at the resulting tabs through Find and read the answers from m_sender. TearDown
// undoes SetUp in reverse order, because the manager and its proxy are handed the sender as a raw
// pointer.
class CBridgeModelFixture : public browsertest::CBrowserFixture {
 protected:
  void SetUp() override {
    browsertest::CBrowserFixture::SetUp();
    qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_UsageStats, &CFakeUsageStats::Create);
    qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_HostResolver, &CFakeHostResolver::Create);
    m_sender = std::make_unique<CScriptedSender>();
    m_script.Attach(qv::NewCountedObject([] { return new ScriptManager(); }));
    // A fatal failure from here on skips the test body, but gtest still runs TearDown, which is
    // why TearDown checks m_script for null.
    ASSERT_TRUE(m_script);
    ASSERT_EQ(m_script->Initialize(m_sender.get()), S_OK);
    m_script->GetScriptProxy()->SetSender(m_sender.get());
  }
  void TearDown() override {
    // Takes the raw pointer out of the proxy while the sender still exists; m_sender is reset two
    // steps further down.
    if (m_script) m_script->GetScriptProxy()->SetSender(nullptr);
    m_script.Release();
    m_sender.reset();  // it keeps what it was sent
    qv::GetInstanceFactory()->Unregister(qv::CLSID_UsageStats);
    qv::GetInstanceFactory()->Unregister(qv::CLSID_HostResolver);
    browsertest::CBrowserFixture::TearDown();
  }

  HRESULT Dispatch(const std::string& text) {
    Json::Value message;
    // A failed parse is reported but does not stop the call, since gtest's fatal ASSERT macros
    // cannot be used in a function that returns a value. The HRESULT returned is the handler's
    // own.
    EXPECT_EQ(JsonText::ParseMessage(text, message), S_OK) << text;
    return m_script->OnMessage(message);
  }
  // The tab bound to `tabId`, or null.
  qv::CObjectPtr<TabInstance> Find(uint32_t tabId) {
    qv::CObjectPtr<TabInstance> tab;
    m_manager->FindTab(tabId, tab.Receive());
    return tab;
  }

  // Declared before m_script so that, even without TearDown, it would be destroyed after the
  // manager that was given its address.
  std::unique_ptr<CScriptedSender> m_sender;
  qv::CObjectPtr<ScriptManager> m_script;
};

}  // namespace bridge_test
