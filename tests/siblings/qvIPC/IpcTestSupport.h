// What the channel tests share: a private run folder, the library loaded through its exports,
// handlers that record what reaches them, and raw peers that speak the wire format by hand.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <qvplatform/runfolder.h>

#include "SiblingLibrary.h"
#include "qvIndexValueCollection.h"
#include "qvIpc.h"
#include "qvKeyValueCollection.h"
#include "qvWString.h"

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

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_generation = 0;
};

struct Delivery {
  qv::WString sender;
  uint32_t value = 0;  // DWORD key 1 of the message, when it has one
  bool hadMessage = false;
};

// Records every message; `onMessage` (optional) runs first and gives the result and the reply.
class CHandler : public qv::IIpcMessageHandler {
 public:
  using Body = std::function<HRESULT(const WCHAR* sender, qv::IObject* message, qv::IObject** reply)>;
  explicit CHandler(Body body = nullptr) : m_body(std::move(body)) {}

  qv::Result QueryInterface(const GUID& id, void** out) override {
    if (id == qv::PRIMARY_INTERFACE_ID || id == qv::IID_IIpcMessageHandler) return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT OnMessage(void* context, const WCHAR* sender, qv::IObject* message, qv::IObject** reply) override {
    m_context = context;
    HRESULT hr = m_body ? m_body(sender, message, reply) : S_OK;
    Delivery d;
    d.sender = sender != nullptr ? sender : TEXT("");
    d.hadMessage = message != nullptr;
    CObjectPtr<qv::IKeyValueCollection> kv;
    if (message != nullptr && qv::Succeeded(kv.QueryFrom(message, qv::IID_IKeyValueCollection))) kv->GetDWORD(1, &d.value);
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
  virtual ~CHandler() = default;
  std::atomic<uint64_t> m_refs{0};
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

// The run folder of the test process, private to it.
class CChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_folder.Path().empty());
    m_runFolder = m_folder.Path() + "/run";
    setenv("QV_IPC_DIR", m_runFolder.c_str(), 1);
    ASSERT_TRUE(m_library.IsLoaded()) << GetLastError();
    ASSERT_EQ(m_library.Create(qv::IID_IIpcManager, qv::IID_IIpcManager, m_manager), qv::Result::Ok);
  }
  void TearDown() override {
    m_manager.Release();
    EXPECT_EQ(m_library.GetObjectCount(), 0u);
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

  std::string SocketPath(const qv::WString& name) { return m_runFolder + "/" + qvp::GetRunFileName(name); }

  qvtest::CTempFolder m_folder;
  std::string m_runFolder;
  qvtest::CSiblingLibrary m_library{QVIPC_PATH};
  CObjectPtr<qv::IIpcManager> m_manager;
  int m_context = 0;
};

// A peer that speaks the wire format by hand.
class CRawPeer {
 public:
  explicit CRawPeer(const std::string& path) {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~CRawPeer() { close(m_fd); }
  bool Connected() const { return m_connected; }
  int Fd() const { return m_fd; }
  bool SendBytes(const std::string& bytes) {
    return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits, reading nothing, until the server has ended the connection.
  bool WaitForHangUp(int boundMs) {
    pollfd p{m_fd, POLLRDHUP, 0};
    return poll(&p, 1, boundMs) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  // Reads until the server ends the connection (true) or the bound passes (false).
  bool WaitForClose(int boundMs = 20000) {
    timeval tv{boundMs / 1000, (boundMs % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buffer[65536];
    for (;;) {
      ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  int m_fd = -1;
  bool m_connected = false;
};

}  // namespace ipctest
