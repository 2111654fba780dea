/*
 * Runs the client end of one connection: it connects, exchanges handshakes, matches answers to
 * waiting requests, and hands posted messages to registered handlers. Connect must succeed before
 * anything is sent; it starts a reader thread and, for a channel, a dispatcher thread. Send files
 * a Pending under a request id and sleeps until the reader completes it, while posts go through
 * Deliver on either thread, one at a time under m_dispatching. m_lock guards the requests, both
 * message queues and the end flags, and m_changed announces their changes. The two wrapper classes
 * at the end forward to the shared core and close it when they are destroyed.
 */
#include "IpcClient.h"

#include <cstring>

#include "IpcThreads.h"
#include "qvSiblingModule.h"
#include "qvModuleState.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace qvipc {

CClientCore::CClientCore(qv::WString name, bool channel) : m_name(std::move(name)), m_channel(channel) {
  qv::IncrementLiveObjectCount();
}

// The last reference may be the one a thread of this core holds, and a thread cannot join itself,
// so both are handed over. A std::thread destroyed while still joinable would terminate the
// process.
CClientCore::~CClientCore() {
  JoinAtUnload(std::move(m_reader));
  JoinAtUnload(std::move(m_dispatcher));
  qv::DecrementLiveObjectCount();
}

HRESULT CClientCore::Connect() {
  StreamHandle fd = NO_STREAM;
  HRESULT hr = ConnectByName(m_name.c_str(), fd);
  if (FAILED(hr)) return hr;
  try {
    // Until the connection object exists nothing else owns fd, so the failure path closes it here.
    m_connection = std::make_shared<CConnection>(fd, m_name);
  } catch (const std::exception&) {
    CloseStream(fd);
    return E_OUTOFMEMORY;
  }
  // Our handshake goes out before any thread exists; the server's own is checked later on the
  // reader, so S_OK from Connect does not mean that the server has answered.
  hr = Write(HandshakeFrame());
  if (FAILED(hr)) return hr;
  try {
    // Each thread keeps a reference, so the core outlives its wrapper while a thread runs. This
    // needs a core already owned by a shared_ptr. If the second thread cannot be started, Close
    // ends and joins the first.
    auto self = shared_from_this();
    m_reader = std::thread([self] { self->Read(); });
    if (m_channel)
      m_dispatcher = std::thread([self] {
        qvsib::Guarded(0, [&self] {
          self->Dispatch();
          return 0;
        });
      });
  } catch (const std::exception&) {
    Close();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CClientCore::Write(std::string_view frame) {
  bool queued = false;
  HRESULT hr = m_connection->Write(frame, queued);
  if (!queued) return hr;
  {
    // The pump starts with the first frame that does not go out at once: on Unix a connection
    // whose frames the socket always takes (most commands) needs no thread for it; on Windows
    // a frame from a thread that may end before its write does always waits for the pump.
    std::lock_guard<std::mutex> guard(m_pumpLock);
    if (!m_pumpStarted) {
      if (!m_pump.Start(NO_WAIT, nullptr, nullptr)) {
        // With no pump nobody would write the queued rest, so the connection is ended rather than
        // left stalled.
        m_connection->Shutdown();
        return E_OUTOFMEMORY;
      }
      m_pumpStarted = true;
    }
  }
  m_pump.Watch(m_connection);
  return hr;
}

void CClientCore::Read() {
  // Stored before any frame is read, so a Send made by a handler on this thread recognises that it
  // must read its own answer.
  m_readerId.store(std::this_thread::get_id());
  qvsib::Guarded(0, [this] {
    ReadFrames();
    return 0;
  });
  EndConnection();
}

void CClientCore::ReadFrames() {
  Frame frame;
  const char* error = "";
  CFrameReader::Status status = m_connection->ReadHandshake(frame, &error);
  bool run = status == CFrameReader::Status::Frame && IsHandshake(frame);
  // A server that merely hangs up before its handshake is not traced; silence, a wrong first frame
  // or a bad stream is.
  if (!run) {
    if (status == CFrameReader::Status::More)
      QV_TRACE_ERROR(30, TEXT("the server of %s sent no handshake within %d ms"), m_name.c_str(), HANDSHAKE_TIMEOUT_MS);
    else if (status == CFrameReader::Status::Frame || strcmp(error, CONNECTION_ENDED) != 0)
      QV_TRACE_ERROR(31, TEXT("the server of %s began without the handshake"), m_name.c_str());
  }
  while (run) {
    status = m_connection->ReadFrame(frame, -1, &error);
    if (status != CFrameReader::Status::Frame) {
      if (strcmp(error, CONNECTION_ENDED) != 0)
        QV_TRACE_ERROR(32, TEXT("channel %s: %hs: closed"), m_name.c_str(), error);
      break;
    }
    if (OnFrame(frame, false) == Next::Stop) break;
    // Lets go of the old payload before the next read, which may block for a long time.
    frame = Frame();
  }
}

CClientCore::Next CClientCore::OnFrame(Frame& frame, bool nested) {
  if (frame.kind == FrameKind::Reply) {
    qv::CObjectPtr<qv::IObject> reply;
    // The payload is decoded before m_lock is taken, so a large answer does not hold up other
    // senders.
    HRESULT loaded = LoadPayload(frame, reply.Receive());
    if (FAILED(loaded)) QV_TRACE_ERROR(33, TEXT("an answer on %s does not load: dropped"), m_name.c_str());
    std::lock_guard<std::mutex> guard(m_lock);
    // The Pending lives on the stack of its Send and is reached only through this map under
    // m_lock. A Send that gave up has erased its id, so a late answer finds nothing and is
    // released.
    auto it = m_pending.find(frame.requestId);
    if (it != m_pending.end()) {
      it->second->done = true;
      it->second->result = FAILED(loaded) ? loaded : frame.result;
      it->second->reply = reply;
      m_pending.erase(it);
      m_changed.notify_all();
    }
    return Next::Read;
  }
  if (frame.kind != FrameKind::Post) {
    QV_TRACE_ERROR(34, TEXT("the server of %s sent a frame of kind %u: closed"), m_name.c_str(),
                   static_cast<unsigned>(frame.kind));
    return Next::Stop;
  }
  if (!m_channel) return Next::Read;  // a command client takes no messages
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_closed) return Next::Stop;
  if (!nested && m_inbound.empty() && !m_dispatching) {
    // Nothing waits before it: delivered here, without a hand-off to the dispatcher.
    m_dispatching = true;
    // The handler runs without m_lock because it may call Send or Post, which take it.
    // m_dispatching keeps the dispatcher from delivering meanwhile.
    lock.unlock();
    Inbound item{std::move(frame), false};
    const bool open = Deliver(item);
    lock.lock();
    m_dispatching = false;
    // A Send inside the handler may have queued messages; the dispatcher could not take them while
    // m_dispatching was set, so it is woken now.
    if (!m_inbound.empty()) m_changed.notify_all();
    return open ? Next::Read : Next::Stop;
  }
  // The socket is not read while the handlers fall behind: the server's queue takes the rest. A
  // Send's own read cannot wait for the dispatcher, which may wait for that Send.
  if (!nested) m_changed.wait(lock, [this] { return m_closed || m_inboundBytes < MAX_INBOUND_BYTES; });
  if (m_closed) return Next::Stop;
  // The size is taken before the move below empties the frame. The limit was tested before this
  // addition, so a frame admitted at 16777215 bytes carries the total past 16777216.
  m_inboundBytes += frame.PayloadSize() + sizeof(Frame);
  m_inbound.push_back(Inbound{std::move(frame), false});
  m_changed.notify_all();
  return Next::Read;
}

HRESULT CClientCore::ReadUntilAnswered(Pending& pending) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qv::IPC_REQUEST_TIMEOUT_MS);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (pending.done) return S_OK;
      if (m_ended || m_closed) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    }
    // Each read gets only the time that remains, so a stream of unrelated messages cannot stretch
    // the wait beyond the one deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    Frame frame;
    const char* error = "";
    CFrameReader::Status status = m_connection->ReadFrame(frame, static_cast<int>(left), &error);
    if (status == CFrameReader::Status::More) continue;
    // The end or a bad stream: the reader loop finds it again when the handler returns.
    if (status == CFrameReader::Status::Bad || OnFrame(frame, true) == Next::Stop) {
      std::lock_guard<std::mutex> guard(m_lock);
      return pending.done ? S_OK : HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    }
  }
}

void CClientCore::EndConnection() {
  // Must come before the requests are completed: a Send that registers after the map is cleared
  // then finds its Write failing, instead of waiting for an answer nobody will read.
  m_connection->Shutdown();
  std::lock_guard<std::mutex> guard(m_lock);
  m_ended = true;
  for (auto& [id, pending] : m_pending) {
    pending->done = true;
    pending->result = HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  m_pending.clear();
  // Queued behind the messages already received, so the handlers see those before the
  // disconnection.
  if (m_channel) m_inbound.push_back(Inbound{Frame(), true});
  m_changed.notify_all();
}

void CClientCore::Dispatch() {
  for (;;) {
    Inbound item;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_changed.wait(lock, [this] { return m_closed || (!m_inbound.empty() && !m_dispatching); });
      // Messages still queued at Close are not delivered.
      if (m_closed) return;
      item = std::move(m_inbound.front());
      m_inbound.pop_front();
      m_inboundBytes -= item.disconnected ? 0 : item.frame.PayloadSize() + sizeof(Frame);
      m_dispatching = true;
      m_changed.notify_all();
    }
    const bool open = Deliver(item);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // No notification is needed: only this thread waits for m_dispatching to clear, and it tests
      // it again on the next round.
      m_dispatching = false;
    }
    if (!open) return;
  }
}

bool CClientCore::Deliver(Inbound& item) {
  GUID type = item.disconnected ? qv::IPC_MSG_DISCONNECTED : item.frame.type;
  qv::CObjectPtr<qv::IIpcMessageHandler> handler;
  void* context = nullptr;
  // Enter hands back a reference to the handler and counts this delivery; each Entered result
  // needs one Leave, or Close would wait forever.
  CDeliveryGate::Entry entry = m_gate.Enter(type, handler, context);
  if (entry == CDeliveryGate::Entry::Closed) return false;
  if (entry == CDeliveryGate::Entry::NoHandler) {
    // Kept for the handler that may still come; the oldest goes when too many wait.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_parked.size() >= MAX_PARKED_MESSAGES) {
      QV_TRACE_WARNING(35, TEXT("channel %s: too many messages wait for a handler: the oldest dropped"),
                       m_name.c_str());
      m_parked.pop_front();
    }
    // The disconnection is parked like a message, so a handler registered after the connection
    // ended still learns of it.
    m_parked.push_back(std::move(item));
    return true;
  }
  qv::CObjectPtr<qv::IObject> message;
  if (!item.disconnected && FAILED(LoadPayload(item.frame, message.Receive()))) {
    QV_TRACE_ERROR(36, TEXT("a message on %s does not load: dropped"), m_name.c_str());
  } else {
    // The handler's result is not used: a failure does not stop later deliveries. For a
    // disconnection the message is null.
    qvsib::Guarded(E_FAIL, [&] { return handler->OnMessage(context, m_name.c_str(), message, nullptr); });
  }
  m_gate.Leave();
  return true;
}

HRESULT CClientCore::RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) {
  // The gate must know the handler before the parked messages are queued again, or the dispatcher
  // could find none and park them once more.
  HRESULT hr = m_gate.Register(type, handler, context);
  if (FAILED(hr)) return hr;
  // What waited for this type goes first, in the order it came.
  std::lock_guard<std::mutex> guard(m_lock);
  std::deque<Inbound> keep;
  std::deque<Inbound> ready;
  for (auto& item : m_parked) {
    GUID itemType = item.disconnected ? qv::IPC_MSG_DISCONNECTED : item.frame.type;
    (itemType == type ? ready : keep).push_back(std::move(item));
  }
  m_parked.swap(keep);
  // Pushing to the front in reverse keeps the order: for parked A, B and queued C, B goes in
  // first, then A, giving A, B, C.
  for (auto it = ready.rbegin(); it != ready.rend(); ++it) m_inbound.push_front(std::move(*it));
  if (!ready.empty()) m_changed.notify_all();
  return S_OK;
}

HRESULT CClientCore::Post(const GUID& type, qv::IObject* message) {
  COutFrame frame;
  HRESULT hr = EncodeFrame(FrameKind::Post, type, 0, 0, message, frame);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ended || m_closed) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
  }
  // S_OK means written or queued, not handled by the server. A full queue comes back as
  // ERROR_NOT_ENOUGH_QUOTA, after which the caller can use WaitForRoom.
  return Write(frame.Bytes());
}

HRESULT CClientCore::Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply) {
  if (reply != nullptr) *reply = nullptr;
  Pending pending;
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_ended || m_closed) return HRESULT_FROM_WIN32(ERROR_PIPE_NOT_CONNECTED);
    // Ids start at 1, so none equals the 0 that Post puts in its frames.
    id = ++m_nextRequest;
  }
  COutFrame frame;
  HRESULT hr = EncodeFrame(FrameKind::Request, commandId, id, 0, request, frame);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Filed before the write, since the reader may receive the answer before Write returns.
    m_pending[id] = &pending;
  }
  hr = Write(frame.Bytes());
  // A handler that runs on the reader thread reads its answer itself: nobody else would.
  if (SUCCEEDED(hr) && m_readerId.load() == std::this_thread::get_id()) hr = ReadUntilAnswered(pending);
  std::unique_lock<std::mutex> lock(m_lock);
  if (FAILED(hr)) {
    // The map must not keep a pointer to this stack frame once Send returns.
    m_pending.erase(id);
    if (hr == HRESULT_FROM_WIN32(ERROR_TIMEOUT))
      QV_TRACE_ERROR(37, TEXT("a command on %s got no answer within %u ms"), m_name.c_str(),
                     qv::IPC_REQUEST_TIMEOUT_MS);
    return hr;
  }
  // After ReadUntilAnswered succeeded, done is already set and this returns at once. On other
  // threads the time starts here, after the write.
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(qv::IPC_REQUEST_TIMEOUT_MS),
                          [&pending] { return pending.done; })) {
    m_pending.erase(id);
    QV_TRACE_ERROR(37, TEXT("a command on %s got no answer within %u ms"), m_name.c_str(), qv::IPC_REQUEST_TIMEOUT_MS);
    return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  }
  // The reply is passed on even when the result is a failure; it is null if the answer had no
  // payload or did not load.
  if (reply != nullptr) *reply = pending.reply.Detach();
  return pending.result;
}

HRESULT CClientCore::WaitForRoom(DWORD milliseconds) { return m_connection->WaitForRoom(milliseconds); }

HRESULT CClientCore::Close() {
  // Comes first and without m_lock: it waits for running handlers, which may themselves need that
  // lock or an answer from the reader.
  m_gate.Close();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return S_OK;
    m_closed = true;
    m_changed.notify_all();
  }
  // There is no connection if Connect failed early or was never called.
  if (m_connection) m_connection->Shutdown();
  {
    std::lock_guard<std::mutex> guard(m_pumpLock);
    m_pump.Stop();
    m_pumpStarted = true;  // never started after this
  }
  std::thread::id self = std::this_thread::get_id();
  // The connection is shut and m_closed is set by now, so a blocked read and both waits on
  // m_changed end and the joins can finish.
  for (std::thread* thread : {&m_reader, &m_dispatcher}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == self)
      JoinAtUnload(std::move(*thread));  // Close inside a delivery: the dispatcher ends on its own
    else
      thread->join();
  }
  // Declared before the guard and so destroyed after it: the parked messages are released without
  // m_lock held.
  std::deque<Inbound> dropped;
  std::lock_guard<std::mutex> guard(m_lock);
  dropped.swap(m_parked);
  return S_OK;
}

// The threads hold their own references to the core, so dropping m_core alone would not stop them.
CIpcClient::~CIpcClient() { m_core->Close(); }

qv::Result CIpcClient::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcClient)
    return qv::AnswerInterface(static_cast<qv::IIpcClient*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CIpcClient::Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply) {
  return m_core->Send(commandId, request, reply);
}

// Harmless after an explicit Close, which leaves the core nothing more to stop.
CIpcClientChannel::~CIpcClientChannel() { m_core->Close(); }

qv::Result CIpcClientChannel::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) return qv::Result::InvalidArgument;
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcClientChannel)
    return qv::AnswerInterface(static_cast<qv::IIpcClientChannel*>(this), out);
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CIpcClientChannel::RegisterHandler(const GUID& type, qv::IIpcMessageHandler* handler, void* context) {
  return m_core->RegisterHandler(type, handler, context);
}
HRESULT CIpcClientChannel::Post(const GUID& type, qv::IObject* message) { return m_core->Post(type, message); }
HRESULT CIpcClientChannel::Send(const GUID& commandId, qv::IObject* request, qv::IObject** reply) {
  return m_core->Send(commandId, request, reply);
}
HRESULT CIpcClientChannel::Close() { return m_core->Close(); }
HRESULT CIpcClientChannel::WaitForRoom(DWORD milliseconds) { return m_core->WaitForRoom(milliseconds); }

}  // namespace qvipc
