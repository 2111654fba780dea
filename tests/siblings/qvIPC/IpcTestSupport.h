// What the channel tests share: a private run folder, the library loaded through its exports,
// handlers that record what reaches them, and raw peers that speak the wire format by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ChannelPlace.h"
#include "IpcFrame.h"
#include "SiblingLibrary.h"
#include "qvIndexValueCollection.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvWString.h"
#include "../../support/TestIpcHandler.h"

namespace ipctest {

using qv::CObjectPtr;

inline constexpr GUID TYPE_A = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr GUID TYPE_B = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// Waits (with a generous bound) until `ready` holds, checking whenever `Notify` is called.
class CSignal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_generation;
    m_changed.notify_all();
  }
  template <class Ready>
  bool WaitFor(Ready ready, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, bound, ready);
  }
  std::mutex& Lock() { return m_lock; }
  // Sets a flag that waiters look at, then wakes them.
  template <class Flag>
  void Raise(Flag& flag) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      flag = true;
    }
    Notify();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_generation = 0;
};

// DWORD key 1 of a message; 0 when it has none.
inline uint32_t ValueOf(qv::IObject* message) {
  CObjectPtr<qv::IKeyValueCollection> kv;
  uint32_t value = 0;
  if (message != nullptr && qv::Succeeded(kv.QueryFrom(message, qv::IID_IKeyValueCollection))) kv->GetDWORD(1, &value);
  return value;
}

struct Delivery {
  qv::WString sender;
  uint32_t value = 0;  // DWORD key 1 of the message, when it has one
  bool hadMessage = false;
};

// Records every message; `onMessage` (optional) runs first and gives the result and the reply.
class CHandler : public qvtest::CTestIpcHandler {
 public:
  using Body = std::function<HRESULT(const WCHAR* sender, qv::IObject* message, qv::IObject** reply)>;
  explicit CHandler(Body body = nullptr) : m_body(std::move(body)) {}


  HRESULT OnMessage(void* context, const WCHAR* sender, qv::IObject* message, qv::IObject** reply) override {
    m_context = context;
    HRESULT hr = m_body ? m_body(sender, message, reply) : S_OK;
    Delivery d;
    d.sender = sender != nullptr ? sender : TEXT("");
    d.hadMessage = message != nullptr;
    d.value = ValueOf(message);
    {
      std::lock_guard<std::mutex> guard(m_signal.Lock());
      m_deliveries.push_back(d);
    }
    m_signal.Notify();
    return hr;
  }

  bool WaitForCount(size_t count, std::chrono::milliseconds bound = std::chrono::milliseconds(20000)) {
    return m_signal.WaitFor([&] { return m_deliveries.size() >= count; }, bound);
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> guard(m_signal.Lock());
    return m_deliveries;
  }
  void* Context() const { return m_context; }

 private:
  ~CHandler() override = default;
  Body m_body;
  CSignal m_signal;
  std::vector<Delivery> m_deliveries;
  std::atomic<void*> m_context{nullptr};
};

inline CObjectPtr<CHandler> NewHandler(CHandler::Body body = nullptr) { return CObjectPtr<CHandler>(new CHandler(std::move(body))); }

inline CObjectPtr<qv::IKeyValueCollection> Message(uint32_t value) {
  CObjectPtr<qv::IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  kv->SetDWORD(1, value);
  return kv;
}

// What a server that breaks the rules sends its client, and what the client traces.
struct ServerRuleBreak {
  const char* what;
  std::string bytes;
  const char* trace;
};
inline std::vector<ServerRuleBreak> ServerRuleBreaks() {
  std::string bad = qvipc::HandshakeFrame();
  bad[4] = 7;
  return {
      {"silent", "", "no handshake"},
      {"bad header", bad, "without the handshake"},
      {"bad length after the handshake", qvipc::HandshakeFrame() + std::string("\x01\x00\x00\x00", 4),
       "bad frame length"},
  };
}

// Channels of the test process's own: a private place for them, and names no other test process
// uses at the same time.
class CChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_place.IsReady());
    ASSERT_TRUE(m_library.IsLoaded()) << GetLastError();
    ASSERT_EQ(m_library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, m_manager), qv::Result::Ok);
  }
  void TearDown() override {
    m_manager.Release();
    EXPECT_EQ(m_library.GetObjectCount(), 0u);
  }

  // `base` made this process's own.
  static qv::WString Own(const WCHAR* base) {
    std::string pid = "_" + std::to_string(GetCurrentProcessId());
    return qv::WString(base) + qv::WString(pid.begin(), pid.end());
  }

  CObjectPtr<qv::IIpcServerChannel> OpenServer(const WCHAR* name, CHandler* handler, const GUID& type = TYPE_A) {
    CObjectPtr<qv::IIpcServerChannel> server;
    EXPECT_EQ(m_manager->CreateServerChannel(name, server.Receive()), S_OK);
    if (!server) return server;
    if (handler != nullptr) {
      EXPECT_EQ(server->RegisterHandler(type, handler, &m_context), S_OK);
    }
    EXPECT_EQ(server->Open(), S_OK);
    return server;
  }

  CChannelPlace m_place;
  qvtest::CSiblingLibrary m_library{QVIPC_PATH};
  CObjectPtr<qv::IIpcManager> m_manager;
  int m_context = 0;
};

}  // namespace ipctest
