/*
 * Serves a named channel: the pump's thread accepts peers, and one thread for each peer reads its
 * frames and hands the messages to the registered handlers. A peer enters m_peers once its
 * handshake is written or queued, and its thread moves itself to m_finished when it ends, to be
 * joined by the pump or by Close. m_lock guards the peers, the finished threads and the open and
 * closed flags; m_acceptLock, taken before it, lets one accept loop run at a time. Serving threads
 * hold the core by shared pointer, so it can outlive the channel object that wraps it.
 */
#include "IpcServerChannel.h"

#include <cstring>

#include "IpcThreads.h"
#include "qvSiblingModule.h"
#include "qvModuleState.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvipc {

CServerCore::CServerCore(qv::WString name) : m_name(std::move(name)) { qv::IncrementLiveObjectCount(); }

// The last reference may be dropped by a serving thread that has just put itself on this list. It
// cannot join itself, so the threads left here are passed to JoinAtUnload.
CServerCore::~CServerCore() {
  for (auto& thread : m_finished) JoinAtUnload(std::move(thread));
  qv::DecrementLiveObjectCount();
}

HRESULT CServerCore::RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) {
  return m_gate.Register(type, handler, context);
}

HRESULT CServerCore::Open() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Closing is final: a closed channel cannot be opened again, while a second Open of an open one
  // changes nothing.
  if (m_closed) return E_UNEXPECTED;
  if (m_open) return S_OK;
  HRESULT hr = m_listener.Listen(m_name.c_str());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(10, TEXT("channel %s cannot be offered: 0x%08X"), m_name.c_str(), static_cast<uint32_t>(hr));
    return hr;
  }
  // The pump belongs to the core and keeps these callbacks, so a shared pointer in them would keep
  // the core alive through its own member.
  std::weak_ptr<CServerCore> weak = weak_from_this();
  if (!m_pump.Start(
          m_listener.Fd(),
          [weak] {
            if (auto core = weak.lock()) core->AcceptAll();
          },
          [weak] {
            if (auto core = weak.lock()) core->JoinFinished();
          })) {
    // m_open is still false here, so a later Open begins again with Listen.
    m_listener.Close();
    return E_OUTOFMEMORY;
  }
  m_open = true;
  return S_OK;
}

HRESULT CServerCore::AcceptPending() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  AcceptAll();
  return S_OK;
}

// Runs on the pump and on callers of AcceptPending, and goes on until the listener has no more to
// give or the channel closes. m_lock is taken afresh for each step, so the check of the peer's
// user does not hold up senders.
void CServerCore::AcceptAll() {
  std::lock_guard<std::mutex> acceptGuard(m_acceptLock);
  for (;;) {
    StreamHandle fd = NO_STREAM;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_closed || !m_listener.Accept(fd)) return;  // the next round tries again
    }
    if (!PeerIsSameUser(fd, "server")) {
      CloseStream(fd);
      continue;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_peers.size() >= MAX_CONNECTIONS) {
      QV_TRACE_ERROR(11, TEXT("channel %s has %d connections already: one more refused"), m_name.c_str(),
                     static_cast<int>(MAX_CONNECTIONS));
      CloseStream(fd);
      continue;
    }
    // Named here, never by the peer, and never twice while the channel lives.
    std::string serial = "endpoint-" + std::to_string(++m_serial);
    qv::WString endpoint(serial.begin(), serial.end());
    std::shared_ptr<CConnection> connection;
    try {
      connection = std::make_shared<CConnection>(fd, endpoint);
    } catch (const std::exception&) {
      CloseStream(fd);
      continue;
    }
    bool queued = false;
    // Written while m_lock is held and before the peer is in m_peers. Send finds its targets there
    // under the same lock, so no message can get ahead of the handshake.
    HRESULT written = connection->Write(HandshakeFrame(), queued);
    if (FAILED(written)) {
      // The peer left before it was taken: nothing to serve.
      QV_TRACE_WARNING(20, TEXT("endpoint %s: the handshake cannot be written (0x%08X): closed"), endpoint.c_str(),
                       static_cast<uint32_t>(written));
      connection->Shutdown();
      continue;
    }
    if (queued) m_pump.Watch(connection);
    Peer& peer = m_peers[endpoint];
    peer.connection = connection;
    try {
      auto self = shared_from_this();
      // Started under m_lock: a peer that ends at once has to wait in Serve for the lock, and by
      // then its entry holds the thread it moves out.
      peer.thread = std::thread([self, connection] { self->Serve(connection); });
    } catch (const std::exception&) {
      m_peers.erase(endpoint);
      connection->Shutdown();
    }
  }
}

void CServerCore::Serve(const std::shared_ptr<CConnection>& connection) {
  qvsib::Guarded(0, [&] {
    ServeFrames(connection);
    return 0;
  });
  connection->Shutdown();
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_peers.find(connection->Endpoint());
  // Close may have taken the whole map already. Then nothing is found here and Close joins this
  // thread from its own copy. Otherwise the thread, unable to join itself, leaves its handle on
  // the finished list and wakes the pump, whose idle callback joins it.
  if (it != m_peers.end() && it->second.connection == connection) {
    m_finished.push_back(std::move(it->second.thread));
    m_peers.erase(it);
    m_pump.Wake();
  }
}

// The first frame must be the handshake and come in time; after it, reads wait without a limit. A
// peer that just leaves is told apart by the CONNECTION_ENDED text and is not traced as an error.
// Returning ends the connection, as Serve shuts it down next.
void CServerCore::ServeFrames(const std::shared_ptr<CConnection>& connection) {
  Frame frame;
  const char* error = "";
  CFrameReader::Status status = connection->ReadHandshake(frame, &error);
  bool run = false;
  if (status == CFrameReader::Status::More) {
    QV_TRACE_ERROR(12, TEXT("endpoint %s sent no handshake within %d ms: closed"), connection->Endpoint().c_str(),
                   HANDSHAKE_TIMEOUT_MS);
  } else if (status == CFrameReader::Status::Bad) {
    if (strcmp(error, CONNECTION_ENDED) != 0)
      QV_TRACE_ERROR(13, TEXT("endpoint %s: %hs: closed"), connection->Endpoint().c_str(), error);
  } else if (!IsHandshake(frame)) {
    QV_TRACE_ERROR(14, TEXT("endpoint %s began without the handshake: closed"), connection->Endpoint().c_str());
  } else {
    run = true;
  }
  while (run) {
    status = connection->ReadFrame(frame, -1, &error);
    if (status != CFrameReader::Status::Frame) {
      if (strcmp(error, CONNECTION_ENDED) != 0)
        QV_TRACE_ERROR(13, TEXT("endpoint %s: %hs: closed"), connection->Endpoint().c_str(), error);
      break;
    }
    // A second handshake or a reply has no place in this direction and ends the connection.
    if (frame.kind != FrameKind::Post && frame.kind != FrameKind::Request) {
      QV_TRACE_ERROR(15, TEXT("endpoint %s sent a frame of kind %u: closed"), connection->Endpoint().c_str(),
                     static_cast<unsigned>(frame.kind));
      break;
    }
    if (!Deliver(connection, frame)) break;
  }
}

// False only when the gate is closed, which ends the peer's loop. A payload that does not load or
// a type without a handler costs just that message, since the stream still stands at a frame's
// end; a request is then answered with the error, so its sender is not left waiting.
bool CServerCore::Deliver(const std::shared_ptr<CConnection>& connection, const Frame& frame) {
  bool request = frame.kind == FrameKind::Request;
  qv::CObjectPtr<qv::IObject> message;
  HRESULT loaded = LoadPayload(frame, message.Receive());
  if (FAILED(loaded)) {
    QV_TRACE_ERROR(16, TEXT("a message from %s does not load: dropped"), connection->Endpoint().c_str());
    if (request) Reply(connection, frame, loaded, nullptr);
    return true;
  }
  qv::CObjectPtr<qv::IIpcMessageHandler> handler;
  void* context = nullptr;
  switch (m_gate.Enter(frame.type, handler, context)) {
    case CDeliveryGate::Entry::Closed:
      return false;
    case CDeliveryGate::Entry::NoHandler:
      QV_TRACE_WARNING(17, TEXT("channel %s has no handler for a message from %s: dropped"), m_name.c_str(),
                       connection->Endpoint().c_str());
      if (request) Reply(connection, frame, E_NOTIMPL, nullptr);
      return true;
    case CDeliveryGate::Entry::Entered:
      break;
  }
  qv::CObjectPtr<qv::IObject> reply;
  HRESULT result = qvsib::Guarded(E_FAIL, [&] {
    // A post gets null in place of the reply slot, which tells the handler that no answer can be
    // sent.
    return handler->OnMessage(context, connection->Endpoint().c_str(), message, request ? reply.Receive() : nullptr);
  });
  // The delivery ends before the answer is written, so a Close waiting for deliveries does not
  // also wait for this write.
  m_gate.Leave();
  handler.Release();
  if (request) Reply(connection, frame, result, reply);
  return true;
}

void CServerCore::Reply(const std::shared_ptr<CConnection>& connection, const Frame& request, HRESULT result,
                        qv::IObject* reply) {
  COutFrame out;
  if (FAILED(EncodeFrame(FrameKind::Reply, request.type, request.requestId, result, reply, out))) {
    QV_TRACE_ERROR(18, TEXT("the answer to %s cannot be sent: it is not a collection or too large"),
                   connection->Endpoint().c_str());
    // The substitute has no message, only the header with the same type and request id, so the
    // requester still gets a result it can match to its call.
    EncodeFrame(FrameKind::Reply, request.type, request.requestId, E_INVALIDARG, nullptr, out);
  }
  HRESULT written = S_OK;
  Write(connection, out.Bytes(), &written);
  if (FAILED(written))
    QV_TRACE_ERROR(19, TEXT("the answer to %s is lost: 0x%08X"), connection->Endpoint().c_str(),
                   static_cast<uint32_t>(written));
}

// Keeps the first failure in `*result`: over several peers that give success, error A, success and
// error B, the caller ends with A, and the later peers are still written to. Output the stream did
// not take at once is left to the pump.
void CServerCore::Write(const std::shared_ptr<CConnection>& connection, std::string_view frame, HRESULT* result) {
  bool queued = false;
  HRESULT hr = connection->Write(frame, queued);
  if (queued) m_pump.Watch(connection);
  if (FAILED(hr) && SUCCEEDED(*result)) *result = hr;
}

// Posts to one endpoint, or to all peers when `endpoint` is null; with no peers connected that is
// a success. The frame is encoded once for all of them. Targets are copied under m_lock and
// written to after it, so a slow peer does not block the channel, and the shared pointers keep a
// connection alive if its peer ends meanwhile.
HRESULT CServerCore::Send(const GUID& type, const WCHAR* endpoint, qv::IObject* message) {
  COutFrame frame;
  HRESULT hr = EncodeFrame(FrameKind::Post, type, 0, 0, message, frame);
  if (FAILED(hr)) return hr;
  // A send to one peer, the usual one, needs no list of targets.
  std::shared_ptr<CConnection> named;
  std::vector<std::shared_ptr<CConnection>> everyone;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_closed) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    if (endpoint == nullptr) {
      for (auto& [name, peer] : m_peers) everyone.push_back(peer.connection);
    } else {
      auto it = m_peers.find(qv::WStringView(endpoint));
      if (it == m_peers.end()) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
      named = it->second.connection;
    }
  }
  HRESULT result = S_OK;
  if (named) Write(named, frame.Bytes(), &result);
  for (auto& connection : everyone) Write(connection, frame.Bytes(), &result);
  return result;
}

// Runs on the pump after each round. The list is swapped out so that the joins happen without
// m_lock.
void CServerCore::JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    finished.swap(m_finished);
  }
  for (auto& thread : finished)
    if (thread.joinable()) thread.join();
}

HRESULT CServerCore::Close() {
  // First refuse deliveries and wait for those under way, so that nothing is delivered after.
  m_gate.Close();
  PeerMap peers;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A further Close returns here without waiting for the first one to finish its joins.
    if (m_closed) return S_OK;
    m_closed = true;
  }
  // Called without m_lock: Stop joins the pump's thread, whose callbacks take that lock, and
  // holding it here could leave both waiting for each other.
  m_pump.Stop();
  {
    // Waits for an accept loop still running in AcceptPending. A later one sees m_closed and
    // leaves, so no peer is added after the swap.
    std::lock_guard<std::mutex> acceptGuard(m_acceptLock);
    std::lock_guard<std::mutex> guard(m_lock);
    m_listener.Close();
    peers.swap(m_peers);
    finished.swap(m_finished);
  }
  // Has to come before the joins, because the serving threads sit in reads without a time limit.
  for (auto& [name, peer] : peers) peer.connection->Shutdown();
  std::thread::id self = std::this_thread::get_id();
  auto join = [self](std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == self)
      JoinAtUnload(std::move(thread));  // Close inside a delivery: this thread ends on its own
    else
      thread.join();
  };
  for (auto& [name, peer] : peers) join(peer.thread);
  for (auto& thread : finished) join(thread);
  // Threads that ended meanwhile put themselves on the finished list.
  std::vector<std::thread> late;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    late.swap(m_finished);
  }
  for (auto& thread : late) join(thread);
  return S_OK;
}

// Serving threads hold the core themselves, so dropping m_core alone would not end them; Close
// does.
CIpcServerChannel::~CIpcServerChannel() { m_core->Close(); }

qv::Result CIpcServerChannel::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcServerChannel)
    return qv::AnswerInterface(static_cast<qv::IIpcServerChannel*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CIpcServerChannel::RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) {
  return m_core->RegisterHandler(type, handler, context);
}

HRESULT CIpcServerChannel::Open() { return m_core->Open(); }

HRESULT CIpcServerChannel::AcceptPending() { return m_core->AcceptPending(); }

HRESULT CIpcServerChannel::Send(const GUID& type, const WCHAR* endpoint, qv::IObject* message, qv::IObject** reply) {
  // Sends from the server are posts and bring no answer, so the caller's pointer is just cleared.
  if (reply != nullptr) *reply = nullptr;
  return m_core->Send(type, endpoint, message);
}

HRESULT CIpcServerChannel::Close() { return m_core->Close(); }

}  // namespace qvipc
