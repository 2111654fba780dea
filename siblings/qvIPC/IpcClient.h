// The client side: one connection to a server, the requests waiting for their answers, and (for a
// client channel) the messages the server sends. A message is delivered on the reading thread
// itself when nothing waits before it; otherwise it waits, in order, for the dispatching thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IpcDeliveryGate.h"
#include "IpcPump.h"
#include "IpcTransport.h"
#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvWString.h"

namespace qvipc {

// Messages waiting for a handler of their type, at most.
inline constexpr size_t MAX_PARKED_MESSAGES = 1024;
// Received messages not yet delivered, in bytes, before reading pauses.
inline constexpr size_t MAX_INBOUND_BYTES = 16u << 20;

class CClientCore : public std::enable_shared_from_this<CClientCore> {
 public:
  CClientCore(qv::WString name, bool channel);
  ~CClientCore();

  HRESULT Connect();
  HRESULT RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context);
  HRESULT Post(const GUID& type, qv::IObject* message);
  HRESULT Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply);
  HRESULT WaitForRoom(DWORD milliseconds);
  HRESULT Close();

 private:
  struct Pending {
    bool done = false;
    HRESULT result = S_OK;
    qv::CObjectPtr<qv::IObject> reply;
  };
  struct Inbound {
    Frame frame;
    bool disconnected = false;  // the end of the connection, told to IPC_MSG_DISCONNECTED
  };

  enum class Next { Read, Stop };

  // The reader thread: answers go to their requests, messages to a handler.
  void Read();
  void ReadFrames();
  // One frame after the handshake. `nested`: read by a Send of a handler that runs on the reader
  // thread; messages then wait for the dispatcher.
  Next OnFrame(Frame& frame, bool nested);
  // Send's wait on the reader thread: reads until the answer came, the time is up or the end.
  HRESULT ReadUntilAnswered(Pending& pending);
  void Dispatch();
  // Delivers one message or the end to its handler (or parks it); false once the gate is closed.
  bool Deliver(Inbound& item);
  void EndConnection();
  HRESULT Write(std::string_view frame);

  const qv::WString m_name;
  const bool m_channel;
  std::shared_ptr<CConnection> m_connection;
  CPump m_pump;
  std::mutex m_pumpLock;  // for starting the pump once
  bool m_pumpStarted = false;
  CDeliveryGate m_gate;
  std::thread m_reader;
  std::thread m_dispatcher;

  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_ended = false;   // the connection is gone
  bool m_closed = false;  // Close was called
  uint64_t m_nextRequest = 0;
  std::map<uint64_t, Pending*> m_pending;
  std::deque<Inbound> m_inbound;
  size_t m_inboundBytes = 0;
  std::deque<Inbound> m_parked;
  bool m_dispatching = false;  // a delivery runs, on the reader or the dispatcher
  std::atomic<std::thread::id> m_readerId{};
};

class CIpcClient : public qv::CHostedObject, public qv::IIpcClient {
 public:
  explicit CIpcClient(std::shared_ptr<CClientCore> core) : m_core(std::move(core)) {}
  ~CIpcClient() override;
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  HRESULT Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply) override;

 private:
  std::shared_ptr<CClientCore> m_core;
};

class CIpcClientChannel : public qv::CHostedObject, public qv::IIpcClientChannel {
 public:
  explicit CIpcClientChannel(std::shared_ptr<CClientCore> core) : m_core(std::move(core)) {}
  ~CIpcClientChannel() override;
  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  HRESULT RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) override;
  HRESULT Post(const GUID& type, qv::IObject* message) override;
  HRESULT Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply) override;
  HRESULT Close() override;
  HRESULT WaitForRoom(DWORD milliseconds) override;

 private:
  std::shared_ptr<CClientCore> m_core;
};

}  // namespace qvipc
