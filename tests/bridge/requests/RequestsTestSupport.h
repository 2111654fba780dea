// The slow and small extension requests on the real tab model: a scripted host-name resolver that
// can stall, a toolbar that keeps the script events it is handed, and a wait for answers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BridgeModelFixture.h"
#include "qvHostResolver.h"
#include "qvStringObject.h"
#include "qvWString.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace bridge_test {

// One address entry: its kind and text.
class CScriptedAddress : public qv::CHostedObject, public qv::IResolvedAddress {
 public:
  CScriptedAddress(uint32_t kind, qv::WString text) : m_kind(kind), m_text(std::move(text)) {}
  qv::Result QueryInterface(const GUID& id, void** out) override {
    // Its own interface is answered here and any other id goes to QueryInterfaceSelf with the same
    // base pointer, so both paths start from the IResolvedAddress side of the object.
    if (id == qv::IID_IResolvedAddress) return qv::AnswerInterface(static_cast<qv::IResolvedAddress*>(this), out);
    return QueryInterfaceSelf(static_cast<qv::IResolvedAddress*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result GetFlags(uint32_t* out) override { return Zero(out); }
  qv::Result GetKind(uint32_t* out) override {
    *out = m_kind;
    return qv::Result::Ok;
  }
  qv::Result GetSocketType(uint32_t* out) override { return Zero(out); }
  qv::Result GetProtocol(uint32_t* out) override { return Zero(out); }
  qv::Result GetAddressLength(uint32_t* out) override { return Zero(out); }
  qv::Result GetPort(uint16_t* out) override {
    *out = 0;
    return qv::Result::Ok;
  }
  qv::Result GetScopeId(uint32_t* out) override { return Zero(out); }
  qv::Result GetFlowInfo(uint32_t* out) override { return Zero(out); }
  // The bytes, the canonical name and the host name fail without writing to their out argument;
  // what was scripted is read through GetKind and GetAddress.
  qv::Result GetAddressBytes(BYTE*, uint32_t, uint32_t*) override { return qv::Result::Fail; }
  qv::Result GetCanonicalName(qv::IString**) override { return qv::Result::Fail; }
  qv::Result GetHostName(qv::IString**) override { return qv::Result::Fail; }
  qv::Result GetIndex(uint32_t* out) override { return Zero(out); }
  qv::Result IsLoopback(bool* out) override { return False(out); }
  qv::Result IsLinkLocal(bool* out) override { return False(out); }
  qv::Result IsMapped(bool* out) override { return False(out); }
  qv::Result GetPrefixLength(uint32_t* out) override { return Zero(out); }
  // Makes a new string object on every call; a null from its creation is reported as OutOfMemory.
  qv::Result GetAddress(qv::IString** out) override {
    *out = qv::CStringImpl::CreateW(m_text.c_str());
    return *out != nullptr ? qv::Result::Ok : qv::Result::OutOfMemory;
  }

 private:
  // Getters with nothing scripted succeed with zero, so a caller that checks their results can
  // still go on to the address.
  static qv::Result Zero(uint32_t* out) {
    *out = 0;
    return qv::Result::Ok;
  }
  static qv::Result False(bool* out) {
    *out = false;
    return qv::Result::Ok;
  }
  uint32_t m_kind;
  qv::WString m_text;
};

// Hands out the entries in scripted order through one cursor, m_next, which everyone holding the
// list shares.
class CScriptedAddressList : public qv::CHostedObject, public qv::IResolvedAddressList {
 public:
  explicit CScriptedAddressList(std::vector<std::pair<uint32_t, qv::WString>> entries)
      : m_entries(std::move(entries)) {}
  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::IID_IResolvedAddressList) {
      return qv::AnswerInterface(static_cast<qv::IResolvedAddressList*>(this), out);
    }
    return QueryInterfaceSelf(static_cast<qv::IResolvedAddressList*>(this), id, out);
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result GetCount(int32_t* out) override {
    *out = static_cast<int32_t>(m_entries.size());
    return qv::Result::Ok;
  }
  qv::Result Reset() override {
    m_next = 0;
    return qv::Result::Ok;
  }
  qv::Result Next(qv::IObject** out) override {
    // Past the end, out and m_next are left alone, so further calls keep failing until Reset. With
    // two entries, the first two calls give entries 0 and 1 and the third fails.
    if (m_next >= m_entries.size()) return qv::Result::Fail;
    auto* entry = new CScriptedAddress(m_entries[m_next].first, m_entries[m_next].second);
    ++m_next;
    // This reference is the one the caller receives and has to release.
    entry->AddRef();
    *out = static_cast<qv::IResolvedAddress*>(entry);
    return qv::Result::Ok;
  }

 private:
  std::vector<std::pair<uint32_t, qv::WString>> m_entries;
  size_t m_next = 0;
};

// What the scripted resolver answers, process-wide: the entries of each name ("fail" fails), and
// whether resolutions stall until released.
class CResolverScript {
 public:
  // One object for the process: the resolvers are made by the instance factory, so a test steers
  // them through this shared script and needs no pointer to them.
  static CResolverScript& Get() {
    static CResolverScript script;
    return script;
  }
  void Reset() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_names.clear();
    m_stall = false;
    m_entered = 0;
    m_running = 0;
  }
  void Add(const qv::WString& name, uint32_t kind, const qv::WString& address) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A repeated name appends and does not replace, so two calls for one name give a list of two
    // entries in call order.
    m_names[name].emplace_back(kind, address);
  }
  // Holds every resolution that reaches the wait in Resolve from now on; those already past it
  // finish. The held threads stay blocked until Release or Reset clears the flag and they are
  // woken.
  void Stall() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_stall = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stall = false;
    }
    // All waiters are woken because several resolutions may be stalled, and WaitForEntered sleeps
    // on the same condition variable; a single wake-up could go to the wrong one.
    m_changed.notify_all();
  }
  // Waits (generously) until `count` resolutions have started; false when they did not.
  bool WaitForEntered(uint32_t count) {
    std::unique_lock<std::mutex> hold(m_lock);
    // The count is tested before sleeping too, so resolutions that began before this call are
    // included, as are those still stalled.
    return m_changed.wait_for(hold, std::chrono::seconds(60), [&] { return m_entered >= count; });
  }
  uint32_t Entered() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_entered;
  }
  uint32_t MostRunning() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_mostRunning;
  }

  // Counts itself in, waits out a stall, then looks the name up. An unknown name gives Ok with an
  // empty list, not a failure, so a test can script both outcomes.
  qv::Result Resolve(const WCHAR* hostName, qv::IResolvedAddressList** out) {
    std::vector<std::pair<uint32_t, qv::WString>> entries;
    {
      std::unique_lock<std::mutex> hold(m_lock);
      ++m_entered;
      ++m_running;
      // Raised before the stall, so blocked resolutions count as running. Starting from zero,
      // three calls stalled together bring m_entered, m_running and m_mostRunning to 3; after the
      // release m_running falls to 0 and the peak stays 3.
      if (m_running > m_mostRunning) m_mostRunning = m_running;
      m_changed.notify_all();
      // The wait gives up m_lock, so further resolutions can enter and the test can still add
      // names or end the stall.
      m_changed.wait(hold, [&] { return !m_stall; });
      --m_running;
      auto found = m_names.find(hostName);
      // Looked up after the stall, so names added while it lasted are found. The entries are
      // copied, so the list is built without the lock and later changes to the script do not reach
      // it.
      if (found != m_names.end()) entries = found->second;
    }
    // The marker is looked for in the first entry's text alone, whatever its kind.
    if (!entries.empty() && entries[0].second == TEXT("fail")) return qv::Result::Fail;
    auto* list = new CScriptedAddressList(std::move(entries));
    list->AddRef();
    *out = list;
    return qv::Result::Ok;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<qv::WString, std::vector<std::pair<uint32_t, qv::WString>>> m_names;
  bool m_stall = false;
  uint32_t m_entered = 0;
  uint32_t m_running = 0;
  uint32_t m_mostRunning = 0;
};

// Keeps no state of its own: each instance forwards to the shared script, so instances made by the
// factory share the same names, stall and counts.
class CScriptedResolverBody : public qv::IHostResolver {
 public:
  qv::Result GetAttemptCount(uint32_t* out) override {
    *out = CResolverScript::Get().Entered();
    return qv::Result::Ok;
  }
  qv::Result Resolve(const WCHAR* hostName, qv::IResolvedAddressList** out) override {
    return CResolverScript::Get().Resolve(hostName, out);
  }
};
using CScriptedResolver = CFakeComponent<CScriptedResolverBody>;

// A toolbar that keeps the texts of keys 1 and 2 of every script event.
class CEventKeepingToolbar : public browsertest::CTestSurface {
 public:
  CEventKeepingToolbar(std::vector<std::string>* journal, std::mutex* lock,
                       std::vector<std::pair<qv::WString, qv::WString>>* events)
      : CTestSurface(journal, lock, "toolbar"), m_lock(lock), m_events(events) {}
  void PostScriptEvent(qv::IKeyValueCollection* event) override {
    // The buffers start zeroed and the results of the reads are not checked, so a key that writes
    // nothing is kept as empty text and the event still counts.
    WCHAR first[256] = {}, second[256] = {};
    event->GetStringW(1, first, sizeof(first));
    event->GetStringW(2, second, sizeof(second));
    // Taken after the reads, so it covers just the append. In CRequestsFixture this is m_siteLock,
    // the same lock ScriptEvents takes.
    std::lock_guard<std::mutex> hold(*m_lock);
    m_events->emplace_back(first, second);
  }

 private:
  std::mutex* m_lock;
  std::vector<std::pair<qv::WString, qv::WString>>* m_events;
};

// The dispatcher on the real tab model with the scripted resolver, its toolbars keeping their
// script events.
class CRequestsFixture : public CBridgeModelFixture {
 protected:
  void SetUp() override {
    CBridgeModelFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    // The script outlives a test, so names or a stall left by an earlier one are cleared before
    // the new dispatcher can resolve.
    CResolverScript::Get().Reset();
    // Made again, so that it takes the scripted resolver.
    m_script->GetScriptProxy()->SetSender(nullptr);
    m_script.Release();
    qv::GetInstanceFactory()->Unregister(qv::CLSID_HostResolver);  // the first registration would stay
    ASSERT_EQ(qv::GetInstanceFactory()->RegisterCreateFunction(qv::CLSID_HostResolver, &CScriptedResolver::Create),
              qv::Result::Ok);
    m_script.Attach(qv::NewCountedObject([] { return new ScriptManager(); }));
    ASSERT_TRUE(m_script);
    ASSERT_EQ(m_script->Initialize(m_sender.get()), S_OK);
    m_script->GetScriptProxy()->SetSender(m_sender.get());
    // Counts each send under a lock of its own and signals it, so WaitForSent can sleep until an
    // answer from another thread arrives.
    m_sender->OnSend([this](const CScriptedSender::Sent&) {
      {
        std::lock_guard<std::mutex> hold(m_sentLock);
        ++m_sentCount;
      }
      m_sentChanged.notify_all();
      return S_OK;
    });
    // Working on a copy keeps the site's other hooks and replaces toolbar creation alone. Toolbars
    // made through the site after this write to m_scriptEvents.
    BrowserModelSite site = *GetBrowserModelSite();
    site.CreateToolbarHost = [this](TabInstance*, uint32_t, ITabToolbarHost** out) -> HRESULT {
      auto* host = new CEventKeepingToolbar(&m_surfaceJournal, &m_siteLock, &m_scriptEvents);
      host->AddRef();
      *out = host;
      return S_OK;
    };
    SetBrowserModelSite(site);
  }
  void TearDown() override {
    // Comes first, because a resolution still stalled would hold its thread in the wait while the
    // dispatcher is being released.
    CResolverScript::Get().Release();
    if (m_script) m_script->GetScriptProxy()->SetSender(nullptr);
    m_script.Release();  // its pool ends before the sender goes
    CBridgeModelFixture::TearDown();
  }

  // Waits (generously) until `count` messages were sent; the messages sent so far.
  std::vector<CScriptedSender::Sent> WaitForSent(size_t count) {
    {
      std::unique_lock<std::mutex> hold(m_sentLock);
      // The result is not checked: after a timeout the messages sent so far are returned, so
      // callers assert the size before they read the last one.
      m_sentChanged.wait_for(hold, std::chrono::seconds(60), [&] { return m_sentCount >= count; });
    }
    return m_sender->SentMessages();
  }
  Json::Value Parse(const std::string& text) {
    Json::Value message;
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value; after a failure the test goes on with whatever was parsed.
    EXPECT_EQ(JsonText::ParseMessage(text, message), S_OK) << text;
    return message;
  }
  std::vector<std::pair<qv::WString, qv::WString>> ScriptEvents() {
    // The copy is made under the lock the toolbars append under, so the caller can read it freely.
    std::lock_guard<std::mutex> hold(m_siteLock);
    return m_scriptEvents;
  }

  // Guards m_sentCount alone; m_scriptEvents is under m_siteLock.
  std::mutex m_sentLock;
  std::condition_variable m_sentChanged;
  size_t m_sentCount = 0;
  std::vector<std::pair<qv::WString, qv::WString>> m_scriptEvents;
};

}  // namespace bridge_test

#pragma GCC diagnostic pop
