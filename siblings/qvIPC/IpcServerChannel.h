// A server channel: the listening socket, one delivery thread per connection, and the endpoint
// names it gives its peers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IpcDeliveryGate.h"
#include "IpcPump.h"
#include "IpcTransport.h"
#include "qvHostedObject.h"
#include "qvIpc.h"
#include "qvWString.h"

namespace qvipc {

inline constexpr size_t MAX_CONNECTIONS = 64;

// What the threads share; it outlives the channel object until the last thread has ended.
class CServerCore : public std::enable_shared_from_this<CServerCore> {
 public:
  explicit CServerCore(qv::WString name);
  ~CServerCore();

  HRESULT RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context);
  HRESULT Open();
  HRESULT AcceptPending();
  HRESULT Send(const GUID& type, const WCHAR* endpoint, qv::IObject* message);
  HRESULT Close();

 private:
  struct Peer {
    std::shared_ptr<CConnection> connection;
    std::thread thread;
  };

  void AcceptAll();
  // A connection's delivery thread; the frames until the connection ends or breaks the rules.
  void Serve(const std::shared_ptr<CConnection>& connection);
  void ServeFrames(const std::shared_ptr<CConnection>& connection);
  // false when the channel closed.
  bool Deliver(const std::shared_ptr<CConnection>& connection, const Frame& frame);
  void Reply(const std::shared_ptr<CConnection>& connection, const Frame& request, HRESULT result, qv::IObject* reply);
  void Write(const std::shared_ptr<CConnection>& connection, std::string_view frame, HRESULT* result);
  void JoinFinished();

  const qv::WString m_name;
  CDeliveryGate m_gate;
  CPump m_pump;
  std::mutex m_acceptLock;  // one accepting caller at a time: the pump or AcceptPending
  std::mutex m_lock;
  CListener m_listener;
  bool m_open = false;
  bool m_closed = false;
  uint64_t m_serial = 0;
  // Found by a name without a copy of it.
  using PeerMap = std::map<qv::WString, Peer, std::less<>>;
  PeerMap m_peers;
  std::vector<std::thread> m_finished;
};

class CIpcServerChannel : public qv::CHostedObject, public qv::IIpcServerChannel {
 public:
  explicit CIpcServerChannel(std::shared_ptr<CServerCore> core) : m_core(std::move(core)) {}
  ~CIpcServerChannel() override;

  QV_HOSTED_OBJECT_REFCOUNT()
  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;

  HRESULT RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) override;
  HRESULT Open() override;
  HRESULT AcceptPending() override;
  HRESULT Send(const GUID& type, const WCHAR* endpoint, qv::IObject* message, qv::IObject** reply) override;
  HRESULT Close() override;

 private:
  std::shared_ptr<CServerCore> m_core;
};

}  // namespace qvipc
