#include "NativeHost.h"

#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "NativeHostMessage.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvLockGuard.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace nmh {
namespace {

// The contexts the handler is registered with, one per message type.
char g_toExtension;
char g_disconnected;

// {2: the text, 4: this browser's kind}, with one reference; `payload` (when asked for) is the
// message's text object, whose text a reader of frames sets anew for every frame.
qv::CObjectPtr<qv::IKeyValueCollection> MakeMessage(const char* text, qv::CObjectPtr<qv::IString>* payload = nullptr) {
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  message.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IString> string;
  string.Attach(qv::CStringImpl::CreateA(text));
  if (!message || !string || !message->SetObject(NativeHostMessageKey::Payload, string) ||
      !message->SetDWORD(NativeHostMessageKey::BrowserKind, BROWSER_KIND_CHROME)) {
    QV_TRACE_ERROR(10, TEXT("no message could be made for the channel"));
    return {};
  }
  if (payload != nullptr) *payload = string;
  return message;
}

HRESULT PostText(qv::IIpcClientChannel* channel, const char* text) {
  qv::CObjectPtr<qv::IKeyValueCollection> message = MakeMessage(text);
  if (!message) return E_OUTOFMEMORY;
  return channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, message);
}

// The key-2 text of a message from the channel, up to its first zero byte; null when it has none.
qv::CObjectPtr<qv::IString> PayloadString(qv::IObject* message) {
  qv::CObjectPtr<qv::IKeyValueCollection> collection;
  if (message == nullptr || collection.QueryFrom(message, qv::IID_IKeyValueCollection) != qv::Result::Ok) return {};
  qv::CObjectPtr<qv::IObject> object;
  if (!collection->GetObject(NativeHostMessageKey::Payload, object.Receive()) || !object) return {};
  qv::CObjectPtr<qv::IString> string;
  if (string.QueryFrom(object, qv::IID_IString) != qv::Result::Ok) return {};
  return string;
}

}  // namespace

// Delivers one connection's messages to the host; the connection's number tells a late call of an
// old connection from the current one's.
class CNativeHost::CHandler : public qv::IIpcMessageHandler {
 public:
  CHandler(CNativeHost* host, uint64_t connection) : m_host(host), m_connection(connection) {}

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override {
    if (out == nullptr) return qv::Result::InvalidArgument;
    if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == qv::IID_IIpcMessageHandler)
      return qv::AnswerInterface(this, out);
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  uint64_t AddRef() override { return ++m_refs; }
  uint64_t Release() override {
    uint64_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT OnMessage(void* context, const WCHAR*, qv::IObject* message, qv::IObject** reply) override {
    if (reply != nullptr) *reply = nullptr;
    if (context == &g_disconnected) {
      m_host->OnDisconnected(m_connection);
    } else if (context == &g_toExtension) {
      m_host->OnToExtension(m_connection, message, m_scratch);
    }
    return S_OK;
  }

 private:
  virtual ~CHandler() = default;

  std::atomic<uint64_t> m_refs{0};
  CNativeHost* m_host;
  const uint64_t m_connection;
  // A connection delivers one message at a time.
  CDeliveryScratch m_scratch;
};

// Standard input as the frame reader's source, read in large pieces: the browser writes frames
// in bursts, and one read then serves many of them.
class CNativeHost::CInput : public IByteSource {
 public:
  explicit CInput(HANDLE input) : m_input(input), m_buffer(64 * 1024) {}
  bool Read(void* buffer, DWORD size, DWORD* read) override {
    *read = 0;
    if (m_next == m_end) {
      // A large request goes straight into the caller's buffer.
      if (size >= m_buffer.size()) return ReadFile(m_input, buffer, size, read, nullptr) != FALSE && *read > 0;
      DWORD got = 0;
      if (!ReadFile(m_input, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), &got, nullptr) || got == 0)
        return false;
      m_next = 0;
      m_end = got;
    }
    const DWORD part = size < m_end - m_next ? size : m_end - m_next;
    std::memcpy(buffer, m_buffer.data() + m_next, part);
    m_next += part;
    *read = part;
    return true;
  }

 private:
  HANDLE m_input;
  std::vector<char> m_buffer;
  DWORD m_next = 0;
  DWORD m_end = 0;
};

CNativeHost::CNativeHost(qv::IIpcManager* manager, qv::WString channelName, HANDLE input, HANDLE output)
    : m_manager(manager),
      m_channelName(std::move(channelName)),
      m_input(input),
      m_output(output),
      m_writer(m_output, [this] { RequestStop(); }) {
  m_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_reconnectEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CNativeHost::~CNativeHost() {
  if (m_reader.joinable()) {
    if (m_inputEnded) {
      m_reader.join();
    } else {
      m_reader.detach();  // blocked on standard input; the process ends around it
    }
  }
}

void CNativeHost::RequestStop() {
  m_stopping = true;
  SetEvent(m_stopEvent);
  m_writer.Wake();
}

bool CNativeHost::ThreadsEnded() { return m_inputEnded && m_writer.Stop(0); }

bool CNativeHost::Run() {
  if (!m_stopEvent.IsValid() || !m_reconnectEvent.IsValid()) return false;
  qv::CExceptionInfo info;
  try {
    m_writer.Start();
    m_reader = std::thread([this] { ReadInput(); });
  }
  QV_CATCH_STD(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  DWORD retry = 0;
  for (;;) {
    bool connected = false;
    {
      qv::CLockGuard guard(m_lock);
      connected = m_connection != 0;
    }
    if (!connected && !m_stopping) {
      connected = TryConnect();
      retry = connected ? 0 : (retry == 0 ? FIRST_RETRY_MS : (retry * 2 > LONGEST_RETRY_MS ? LONGEST_RETRY_MS : retry * 2));
    }
    HANDLE events[2] = {m_stopEvent, m_reconnectEvent};
    DWORD wait = WaitForMultipleObjects(2, events, FALSE, connected ? INFINITE : retry);
    if (wait == WAIT_OBJECT_0 || m_stopping) break;
    if (wait == WAIT_OBJECT_0 + 1) DropIfGone();
  }
  qv::CObjectPtr<qv::IIpcClientChannel> channel;
  {
    qv::CLockGuard guard(m_lock);
    channel = std::move(m_channel);
    m_connection = 0;
  }
  m_writer.Wake();
  CloseChannel(std::move(channel), true);
  m_writer.Stop(200);
  return true;
}

bool CNativeHost::TryConnect() {
  qv::CObjectPtr<qv::IIpcClientChannel> channel;
  HRESULT hr = m_manager->OpenClientChannel(m_channelName.c_str(), channel.Receive());
  if (FAILED(hr) || !channel) {
    QV_TRACE_INFO(20, TEXT("the channel %s is not there yet (0x%08x)"), m_channelName.c_str(),
                  static_cast<unsigned>(hr));
    return false;
  }
  uint64_t connection = 0;
  {
    qv::CLockGuard guard(m_lock);
    connection = ++m_lastConnection;
  }
  qv::CObjectPtr<CHandler> handler(new (std::nothrow) CHandler(this, connection));
  if (!handler || FAILED(channel->RegisterHandler(CMDID_NATIVEHOST_TOEXTENSION, handler, &g_toExtension)) ||
      FAILED(channel->RegisterHandler(qv::IPC_MSG_DISCONNECTED, handler, &g_disconnected))) {
    QV_TRACE_ERROR(21, TEXT("the channel's handlers could not be registered"));
    CloseChannel(std::move(channel), false);
    return false;
  }
  bool dropped = false;
  bool endedAlready = false;
  {
    // The greeting comes first on every connection: the service forgets what it knew of this host.
    // The connection is the current one from its greeting on, so that a frame the browser sends as
    // soon as the service has the greeting is relayed behind it, not dropped.
    qv::CLockGuard guard(m_lock);
    hr = PostText(channel, GREETING_HELLO);
    if (SUCCEEDED(hr)) {
      m_channel = channel;
      m_connection = connection;
      m_gone = endedAlready = m_lastGone == connection;
      dropped = m_dropped;
      m_dropped = false;
    }
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(22, TEXT("the greeting could not be posted (0x%08x)"), static_cast<unsigned>(hr));
    CloseChannel(std::move(channel), false);
    return false;
  }
  if (endedAlready) SetEvent(m_reconnectEvent);
  QV_TRACE_INFO(23, TEXT("connected to %s"), m_channelName.c_str());
  // The extension sends again what was lost while no service listened.
  if (dropped) m_writer.Enqueue(EncodeFrame(RECONNECT_NOTICE), [this] { return m_stopping.load(); });
  return true;
}

bool CNativeHost::IsCurrent(uint64_t connection) {
  qv::CLockGuard guard(m_lock);
  return connection != 0 && connection == m_connection && !m_gone;
}

void CNativeHost::MarkGone(uint64_t connection) {
  {
    qv::CLockGuard guard(m_lock);
    if (connection == 0) return;
    // It may end before TryConnect has made it the current one.
    if (connection > m_lastGone) m_lastGone = connection;
    if (connection != m_connection) return;
    m_gone = true;
  }
  SetEvent(m_reconnectEvent);
  m_writer.Wake();
}

void CNativeHost::OnDisconnected(uint64_t connection) {
  QV_TRACE_INFO(30, TEXT("the service closed the connection"));
  MarkGone(connection);
}

void CNativeHost::DropIfGone() {
  qv::CObjectPtr<qv::IIpcClientChannel> channel;
  {
    qv::CLockGuard guard(m_lock);
    if (m_connection == 0 || !m_gone) return;
    channel = std::move(m_channel);
    m_connection = 0;
    m_gone = false;
  }
  m_writer.Wake();
  CloseChannel(std::move(channel), false);
}

void CNativeHost::CloseChannel(qv::CObjectPtr<qv::IIpcClientChannel> channel, bool sayGoodbye) {
  if (!channel) return;
  if (sayGoodbye) {
    HRESULT hr = PostText(channel, GREETING_GOODBYE);
    if (FAILED(hr)) QV_TRACE_INFO(31, TEXT("goodbye could not be posted (0x%08x)"), static_cast<unsigned>(hr));
  }
  channel->Close();
}

void CNativeHost::OnToExtension(uint64_t connection, qv::IObject* message, CDeliveryScratch& scratch) {
  qv::CObjectPtr<qv::IString> payload = PayloadString(message);
  if (!payload) {
    QV_TRACE_ERROR(32, TEXT("a message from the service without text is dropped"));
    return;
  }
  const char* narrow = payload->GetStringA();
  const std::string_view text(narrow != nullptr ? narrow : "");
  if (text.size() > MAX_FRAME_TO_BROWSER) {
    QV_TRACE_ERROR(33, TEXT("a message of %Iu bytes is dropped: the browser takes at most %u"), text.size(),
                   MAX_FRAME_TO_BROWSER);
    return;
  }
  if (!IsExtensionMessage(text, scratch.scan)) {
    QV_TRACE_ERROR(34, TEXT("a message from the service that is no JSON object is dropped"));
    return;
  }
  EncodeFrame(text, scratch.frame);
  // Waits while the browser is slow to read, but never past the end of this connection or host.
  if (!m_writer.Enqueue(scratch.frame, [this, connection] { return m_stopping || !IsCurrent(connection); }))
    QV_TRACE_INFO(35, TEXT("a message for the browser is dropped: the host is closing"));
}

void CNativeHost::Relay(qv::IKeyValueCollection* message) {
  for (;;) {
    qv::CObjectPtr<qv::IIpcClientChannel> channel;
    uint64_t connection = 0;
    {
      qv::CLockGuard guard(m_lock);
      if (m_connection == 0 || m_gone) {
        m_dropped = true;
        QV_TRACE_WARNING(50, TEXT("a frame from the browser is dropped: no service is connected"));
        return;
      }
      channel = m_channel;
      connection = m_connection;
    }
    HRESULT hr = channel->Post(CMDID_NATIVEHOST_FROMEXTENSION, message);
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)) {
      // The service is slow: standard input waits until the channel takes more.
      QV_TRACE_INFO(55, TEXT("the channel is full: standard input waits"));
      while (!m_stopping) {
        HRESULT room = channel->WaitForRoom(100);
        if (room != HRESULT_FROM_WIN32(ERROR_TIMEOUT)) break;
      }
      if (m_stopping) return;
      continue;
    }
    if (FAILED(hr)) {
      {
        qv::CLockGuard guard(m_lock);
        m_dropped = true;
      }
      QV_TRACE_WARNING(51, TEXT("a frame from the browser is dropped: the connection is gone (0x%08x)"),
                       static_cast<unsigned>(hr));
      MarkGone(connection);
    }
    return;
  }
}

void CNativeHost::ReadInput() {
  CInput input(m_input);
  CFrameReader reader(input);
  std::string frame;
  JsonObjectScan::Scratch scratch;
  // One message for every frame: the channel saves it as it is posted and keeps nothing of it.
  qv::CObjectPtr<qv::IString> payload;
  qv::CObjectPtr<qv::IKeyValueCollection> message;
  while (!m_stopping) {
    CFrameReader::Outcome outcome = CFrameReader::Outcome::Ended;
    qv::CExceptionInfo info;
    try {
      outcome = reader.Next(frame);
    }
    QV_CATCH_STD(info)
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);  // no memory for the frame: it cannot be read on
      break;
    }
    if (outcome == CFrameReader::Outcome::Ended) break;
    if (outcome == CFrameReader::Outcome::TooLarge) {
      QV_TRACE_ERROR(52, TEXT("a frame of %u bytes from the browser is dropped: at most %u are taken"),
                     reader.LastLength(), MAX_FRAME_FROM_BROWSER);
      continue;
    }
    if (!IsExtensionMessage(frame, scratch)) {
      QV_TRACE_ERROR(53, TEXT("a frame of %Iu bytes from the browser is dropped: no JSON object in UTF-8"),
                     frame.size());
      continue;
    }
    if (!message) message = MakeMessage("", &payload);
    if (!message) continue;  // no memory: the frame is dropped
    if (!payload->SetStringA(frame.c_str()) || payload->GetLength() != frame.size()) {
      QV_TRACE_ERROR(10, TEXT("no message could be made for the channel"));
      continue;
    }
    Relay(message);
  }
  QV_TRACE_INFO(54, TEXT("standard input has ended"));
  m_inputEnded = true;
  RequestStop();
}

}  // namespace nmh
