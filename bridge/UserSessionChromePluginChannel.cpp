// The plug-in's traffic with the native-messaging hosts: intake, routes and the way back.
#include <cmath>
#include <cstring>
#include <new>

#include "JScriptProxy.h"
#include "JsonObjectScan.h"
#include "JsonText.h"
#include "RequestParam.h"
#include "TLK_WorkItemPool.h"
#include "UserSessionChromePlugin.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"
#include "qvStringObject.h"
#include "qvTrace.h"
#include "qvWString.h"

namespace {

// A delivery counted from entry to return, so that Stop can wait for it.
class CDeliveryScope {
 public:
  CDeliveryScope(bool entered, UserSessionChromePlugin* plugin, void (UserSessionChromePlugin::*leave)())
      : m_entered(entered), m_plugin(plugin), m_leave(leave) {}
  ~CDeliveryScope() {
    if (m_entered) (m_plugin->*m_leave)();
  }
  CDeliveryScope(const CDeliveryScope&) = delete;
  bool Entered() const { return m_entered; }
  CDeliveryScope& operator=(const CDeliveryScope&) = delete;

 private:
  bool m_entered;
  UserSessionChromePlugin* m_plugin;
  void (UserSessionChromePlugin::*m_leave)();
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

bool UserSessionChromePlugin::IsGreeting(std::string_view utf8) {
  return StartsWith(utf8, "nmhhello") || StartsWith(utf8, "goodbye");
}

HRESULT UserSessionChromePlugin::GetPayload(qv::IKeyValueCollection* message, qv::CObjectPtr<qv::IString>& text,
                                            std::string_view& utf8) {
  utf8 = std::string_view();
  text.Release();
  if (message == nullptr) {
    QV_TRACE_ERROR(630, TEXT("GetPayload: no collection"));
    return E_INVALIDARG;
  }
  qv::CObjectPtr<qv::IObject> object;
  if (!message->GetObject(NativeHostMessageKey::Payload, object.Receive()) || !object ||
      qv::Failed(text.QueryFrom(object, qv::IID_IString)) || !text) {
    text.Release();
    QV_TRACE_ERROR(631, TEXT("GetPayload: key 2 holds no text"));
    return E_FAIL;
  }
  const char* narrow = text->GetStringA();
  if (narrow != nullptr) utf8 = narrow;
  return S_OK;
}

HRESULT UserSessionChromePlugin::ParsePayload(std::string_view utf8, Json::Value& out) {
  out = Json::Value();
  if (!utf8.empty() && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, 0) <= 0) {
    QV_TRACE_ERROR(632, TEXT("ParsePayload: the text is not valid UTF-8"));
    return E_FAIL;
  }
  try {
    HRESULT hr = JsonText::ParseMessage(utf8, out);
    if (hr == E_OUTOFMEMORY) return hr;
    if (FAILED(hr)) {
      QV_TRACE_ERROR(633, TEXT("ParsePayload: the text does not parse"));
      return E_FAIL;
    }
  } catch (const std::bad_alloc&) {
    QV_TRACE_ERROR(634, TEXT("ParsePayload: out of memory"));
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    // jsoncpp throws past its stack limit.
    QV_TRACE_ERROR(635, TEXT("ParsePayload: the reader gave up"));
    return E_FAIL;
  }
  if (!out.isObject() || out.empty()) {
    QV_TRACE_ERROR(636, TEXT("ParsePayload: not an object with members"));
    out = Json::Value();
    return E_FAIL;
  }
  return S_OK;
}

UserSessionChromePlugin::Intake UserSessionChromePlugin::ScanIntake(std::string_view utf8,
                                                                    JsonObjectScan::TopLevel& top, uint32_t& windowId) {
  using Kind = JsonObjectScan::Member::Kind;
  windowId = 0;
  JsonObjectScan::Scratch scratch;
  scratch.names.reserve(16);  // one allocation for the names of most messages
  if (!JsonObjectScan::IsPlainObject(utf8, scratch, &top) || top.members == 0) return Intake::Reader;
  // "windowId" by the reader's unsigned rules, for the literals that leave no doubt.
  switch (top.windowId.kind) {
    case Kind::Null:
    case Kind::False: break;
    case Kind::True: windowId = 1; break;
    case Kind::Number: {
      const std::string_view digits = top.windowId.text;
      if (digits.size() > 10) return Intake::Reader;
      uint64_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return Intake::Reader;  // a sign, a fraction or an exponent
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value > 0xFFFFFFFFull) return Intake::Reader;
      windowId = static_cast<uint32_t>(value);
      break;
    }
    default: return Intake::Reader;
  }
  // An answer's name, or a name the scan cannot read plainly, goes to the reader, but for the
  // answers of page methods, which are read from the pass.
  const JsonObjectScan::Member& name = top.messageName;
  if (name.kind == Kind::Other) return Intake::Reader;
  if (name.kind != Kind::String) return Intake::Worker;
  if (Utf8Text::EqualsNoCase(name.text, "collectURLsResponse") ||
      Utf8Text::EqualsNoCase(name.text, "setResultsResponse"))
    return Intake::Reader;
  if (!Utf8Text::EqualsNoCase(name.text, "chromeHtmlMessage")) return Intake::Worker;
  if (top.methodName.kind != Kind::String) return Intake::Reader;
  return top.methodName.text == "HtmlEvent" ? Intake::Worker : Intake::Answer;
}

HRESULT UserSessionChromePlugin::ReadWindowId(const Json::Value& message, uint32_t& windowId) {
  windowId = 0;
  static constexpr char kName[] = "windowId";
  const Json::Value* value = message.isObject() ? message.find(kName, kName + sizeof(kName) - 1) : nullptr;
  if (value == nullptr) {
    QV_TRACE_ERROR(637, TEXT("message without windowId"));
    return E_INVALIDARG;
  }
  // jsoncpp's unsigned reading: null 0, booleans 0 and 1, integers and reals within range.
  switch (value->type()) {
    case Json::nullValue:
      return S_OK;
    case Json::booleanValue:
      windowId = value->asBool() ? 1 : 0;
      return S_OK;
    case Json::intValue:
    case Json::uintValue:
      if (value->isUInt()) {
        windowId = value->asUInt();
        return S_OK;
      }
      break;
    case Json::realValue: {
      const double real = value->asDouble();
      if (real >= 0.0 && real <= 4294967295.0) {
        windowId = static_cast<uint32_t>(real);
        return S_OK;
      }
      break;
    }
    default:
      break;
  }
  QV_TRACE_ERROR(638, TEXT("windowId is not an unsigned 32-bit number"));
  return E_INVALIDARG;
}

bool UserSessionChromePlugin::IsHtmlEvent(const Json::Value& message) {
  std::string name, method;
  return JsonMember::ReadText(message, "messageName", name) && Utf8Text::EqualsNoCase(name, "chromeHtmlMessage") &&
         JsonMember::ReadText(message, "method_name", method) && method == "HtmlEvent";
}

bool UserSessionChromePlugin::IsAnswer(const Json::Value& message) {
  std::string name;
  if (!JsonMember::ReadText(message, "messageName", name)) return false;
  if (Utf8Text::EqualsNoCase(name, "collectURLsResponse") || Utf8Text::EqualsNoCase(name, "setResultsResponse"))
    return true;
  return Utf8Text::EqualsNoCase(name, "chromeHtmlMessage") && !IsHtmlEvent(message);
}

// What a worker needs of one message, held by the item itself: a callable of this size would take
// an allocation of its own on the delivering thread, to be freed on the worker. An unparsed text
// is copied behind the item, in its block: the message's own objects are then freed where they
// were made, and the worker gives back one block instead of three. The blocks are the plug-in's
// own, used again for the next items.
class UserSessionChromePlugin::CIntakeItem final : public tlk::IWorkItem {
 public:
  // `sender`: the name the intake shares keep while this message holds its part. Null when there
  // is no memory for it.
  static CIntakeItem* Create(UserSessionChromePlugin* plugin, qv::IObject* scriptManager, uint32_t browserKind,
                             std::shared_ptr<Json::Value> parsed, std::string_view unparsed, uint32_t windowId,
                             const qv::WString& sender, size_t bytes) {
    void* block = plugin->m_blocks.Take(sizeof(CIntakeItem) + unparsed.size());
    if (block == nullptr) return nullptr;
    char* text = static_cast<char*>(block) + sizeof(CIntakeItem);
    if (!unparsed.empty()) std::memcpy(text, unparsed.data(), unparsed.size());
    return new (block) CIntakeItem(plugin, scriptManager, browserKind, std::move(parsed),
                                   std::string_view(text, unparsed.size()), windowId, sender, bytes);
  }
  // The block Create took goes back to the plug-in, whoever deletes the item.
  static void operator delete(void* block) { CIntakeBlocks::Give(block); }

  void Execute(HANDLE) override {
    // Whichever way the run ends, its share of the queue is free again; an item freed unrun keeps it.
    struct Release {
      CIntakeItem& item;
      ~Release() { item.m_plugin->m_shares.Release(item.m_sender, item.m_bytes); }
    } release{*this};
    qv::CExceptionInfo info;
    try {
      Process();
      return;
    }
    QV_CATCH_STD(info)
    QV_TRACE_EXCEPTION(info);
  }
  DWORD GetType() override { return 0; }
  const qv::WString& Sender() const { return m_sender; }

 private:
  void Process() {
    if (m_parsed) {
      m_plugin->ProcessMessage(m_scriptManager, m_browserKind, *m_parsed, m_windowId, m_sender);
      return;
    }
    Json::Value message;
    if (FAILED(ParsePayload(m_unparsed, message))) return;  // traced there
    m_plugin->ProcessMessage(m_scriptManager, m_browserKind, message, m_windowId, m_sender);
  }

  CIntakeItem(UserSessionChromePlugin* plugin, qv::IObject* scriptManager, uint32_t browserKind,
              std::shared_ptr<Json::Value> parsed, std::string_view unparsed, uint32_t windowId,
              const qv::WString& sender, size_t bytes)
      : m_plugin(plugin),
        m_scriptManager(scriptManager),
        m_parsed(std::move(parsed)),
        m_unparsed(unparsed),
        m_sender(sender),
        m_bytes(bytes),
        m_browserKind(browserKind),
        m_windowId(windowId) {}

  UserSessionChromePlugin* const m_plugin;
  // Without a reference of its own: Stop ends the pool before it lets go of the dispatcher, and a
  // count taken here and dropped on the worker would move its line between the threads per message.
  qv::IObject* const m_scriptManager;
  const std::shared_ptr<Json::Value> m_parsed;
  const std::string_view m_unparsed;  // behind the item in its block
  const qv::WString& m_sender;
  const size_t m_bytes;
  const uint32_t m_browserKind;
  const uint32_t m_windowId;
};

HRESULT UserSessionChromePlugin::OnChannelMessage(const WCHAR* sender, qv::IObject* message, qv::IObject**) {
  qv::CObjectPtr<qv::IObject> scriptManager;
  CDeliveryScope scope(EnterDelivery(scriptManager), this, &UserSessionChromePlugin::LeaveDelivery);
  if (!scope.Entered()) {
    QV_TRACE_WARNING(643, TEXT("OnChannelMessage: stopping, message refused"));
    return E_ABORT;
  }
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> collection;
    if (qv::Failed(collection.QueryFrom(message, qv::IID_IKeyValueCollection)) || !collection) {
      QV_TRACE_ERROR(639, TEXT("OnChannelMessage: not a key/value collection"));
      return E_INVALIDARG;
    }
    uint32_t browserKind = 0;
    if (!collection->GetDWORD(NativeHostMessageKey::BrowserKind, &browserKind)) {
      QV_TRACE_ERROR(642, TEXT("OnChannelMessage: no browser kind"));
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IString> textObject;
    std::string_view text;
    const HRESULT payload = GetPayload(collection, textObject, text);
    if (SUCCEEDED(payload) && IsGreeting(text)) {
      ResetHost(browserKind, sender);
      return S_OK;
    }
    if (sender == nullptr || sender[0] == 0) {
      QV_TRACE_ERROR(644, TEXT("OnChannelMessage: no sender name"));
      return E_OUTOFMEMORY;
    }
    // Before the dispatcher exists, messages are dropped without a trace and without a route.
    if (!scriptManager) return S_OK;
    if (FAILED(payload)) return payload;

    // Checked here, on the connection's own thread: only this host waits for it, and answers to
    // page requests reach the waiting workers even while every worker waits. A plain message that
    // is no answer is vouched for by one pass and parsed on its worker; the rest is parsed here.
    uint32_t windowId = 0;
    JsonObjectScan::TopLevel top;
    const Intake intake = ScanIntake(text, top, windowId);
    HRESULT hr = S_OK;
    if (intake == Intake::Answer) {
      hr = ProcessPlainAnswer(scriptManager, browserKind, top, windowId, sender);
      if (hr != S_FALSE) return hr;
    }
    std::shared_ptr<Json::Value> parsed;
    std::string_view unparsed;
    if (intake == Intake::Worker) {
      unparsed = text;
    } else {
      parsed = std::make_shared<Json::Value>();
      hr = ParsePayload(text, *parsed);
      if (FAILED(hr)) return hr;
      hr = ReadWindowId(*parsed, windowId);
      if (FAILED(hr)) return hr;
    }
    if (parsed && IsAnswer(*parsed)) return ProcessMessage(scriptManager, browserKind, *parsed, windowId, sender);

    const size_t bytes = text.size();
    // A host past its part waits here, and its connection is not read meanwhile. The item takes
    // the name the shares keep, without a copy of its own.
    const qv::WString* from = m_shares.Reserve(sender, bytes);
    if (from == nullptr) {
      QV_TRACE_WARNING(645, TEXT("OnChannelMessage: stopping, message refused"));
      return E_ABORT;
    }
    CIntakeItem* item =
        CIntakeItem::Create(this, scriptManager, browserKind, std::move(parsed), unparsed, windowId, *from, bytes);
    if (item == nullptr) {
      m_shares.Release(*from, bytes);
      QV_TRACE_ERROR(646, TEXT("OnChannelMessage: no work item"));
      return E_OUTOFMEMORY;
    }
    hr = m_pool.Queue(item);
    if (FAILED(hr)) {
      QV_TRACE_ERROR(647, TEXT("OnChannelMessage: queueing refused: 0x%08X"), hr);
      m_shares.Release(item->Sender(), bytes);
      delete item;  // it releases the reservation only when run
      return hr;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

HRESULT UserSessionChromePlugin::ProcessPlainAnswer(qv::IObject* scriptManager, uint32_t browserKind,
                                                    const JsonObjectScan::TopLevel& answer, uint32_t windowId,
                                                    qv::WStringView sender) {
  if (scriptManager == nullptr || m_seam.dispatchPlainAnswer == nullptr) return S_FALSE;
  // Before the answer is handed on: its waiter may send its next request at once. Neither call
  // lets an exception out.
  AddRoute(browserKind, windowId, sender);
  const HRESULT hr = m_seam.dispatchPlainAnswer(scriptManager, answer);
  if (FAILED(hr)) QV_TRACE_WARNING(657, TEXT("ProcessPlainAnswer: the proxy gave 0x%08X"), hr);
  return hr;
}

HRESULT UserSessionChromePlugin::ProcessMessage(qv::IObject* scriptManager, uint32_t browserKind, Json::Value& message,
                                                uint32_t windowId, qv::WStringView sender) {
  if (scriptManager == nullptr || m_seam.dispatch == nullptr) return S_OK;
  qv::CExceptionInfo info;
  try {
    if (IsHtmlEvent(message)) {
      // An HTML event names a window: only the host its route leads to may speak for it.
      qv::WString owner;
      if (!FindRoute(browserKind, windowId, owner) || owner != sender) {
        QV_TRACE_WARNING(648, TEXT("HtmlEvent for window %u from a host that does not serve it: dropped"), windowId);
        return E_ACCESSDENIED;
      }
    } else {
      AddRoute(browserKind, windowId, sender);
    }
    const HRESULT hr = m_seam.dispatch(scriptManager, message);
    if (FAILED(hr)) QV_TRACE_WARNING(649, TEXT("ProcessMessage: the dispatcher gave 0x%08X"), hr);
    return hr;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

bool UserSessionChromePlugin::AddRoute(uint32_t browserKind, uint32_t windowId, qv::WStringView endpoint) {
  qv::CExceptionInfo info;
  try {
    qv::CCriticalSectionGuard guard(m_routeLock);
    const RouteKey key(browserKind, windowId);
    auto found = m_routes.find(key);
    if (found != m_routes.end()) {
      if (found->second.endpoint != endpoint) found->second.endpoint = endpoint;
      m_routeAges.splice(m_routeAges.end(), m_routeAges, found->second.age);
      return true;
    }
    if (m_routes.size() >= MAX_ROUTES) {
      const RouteKey oldest = m_routeAges.front();
      QV_TRACE_WARNING(650, TEXT("route of window %u forgotten: too many routes"), oldest.second);
      m_routes.erase(oldest);
      m_routeAges.pop_front();
    }
    m_routeAges.push_back(key);
    try {
      m_routes.emplace(key, Route{qv::WString(endpoint), std::prev(m_routeAges.end())});
    } catch (...) {
      m_routeAges.pop_back();
      throw;
    }
    return true;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

bool UserSessionChromePlugin::FindRoute(uint32_t browserKind, uint32_t windowId, qv::WString& endpoint) {
  qv::CExceptionInfo info;
  try {
    endpoint.clear();
    qv::CCriticalSectionGuard guard(m_routeLock);
    auto found = m_routes.find(RouteKey(browserKind, windowId));
    if (found != m_routes.end()) endpoint = found->second.endpoint;
    return true;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

size_t UserSessionChromePlugin::RouteCount() {
  qv::CCriticalSectionGuard guard(m_routeLock);
  return m_routes.size();
}

bool UserSessionChromePlugin::ResetHost(uint32_t browserKind, const WCHAR* sender) {
  if (sender != nullptr) {
    qv::CCriticalSectionGuard guard(m_routeLock);
    const qv::WStringView name(sender);
    for (auto it = m_routes.begin(); it != m_routes.end();) {
      if (it->first.first == browserKind && it->second.endpoint == name) {
        m_routeAges.erase(it->second.age);
        it = m_routes.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The route lock is not held while windows close.
  qv::CObjectPtr<qv::IObject> scriptManager = SnapshotScriptManager();
  if (scriptManager) {
    if (m_seam.removeAllBrowsers != nullptr) m_seam.removeAllBrowsers(scriptManager, browserKind);
    qv::CObjectPtr<JScriptProxy> proxy = SnapshotProxy();
    if (proxy && m_seam.clearDomEventListeners != nullptr) m_seam.clearDomEventListeners(proxy);
  }
  return true;
}

HRESULT UserSessionChromePlugin::Send(qv::IObject* message, qv::IObject** reply) {
  // A send under way finishes on its own reference, whatever Stop does meanwhile.
  qv::CObjectPtr<qv::IIpcServerChannel> channel = SnapshotChannel();
  if (!channel) {
    QV_TRACE_ERROR(651, TEXT("Send: no channel"));
    return E_FAIL;
  }
  qv::CObjectPtr<qv::IKeyValueCollection> collection;
  if (qv::Failed(collection.QueryFrom(message, qv::IID_IKeyValueCollection)) || !collection) {
    QV_TRACE_ERROR(652, TEXT("Send: not a key/value collection"));
    return E_INVALIDARG;
  }
  uint32_t browserKind = 0, windowId = 0;
  if (!collection->GetDWORD(NativeHostMessageKey::BrowserKind, &browserKind) || browserKind == 0) {
    QV_TRACE_ERROR(653, TEXT("Send: no browser kind"));
    return E_INVALIDARG;
  }
  if (!collection->GetDWORD(NativeHostMessageKey::WindowId, &windowId) || windowId == 0) {
    QV_TRACE_ERROR(654, TEXT("Send: no window id"));
    return E_INVALIDARG;
  }
  qv::WString endpoint;
  if (!FindRoute(browserKind, windowId, endpoint) || endpoint.empty()) {
    QV_TRACE_ERROR(655, TEXT("Send: no route to window %u"), windowId);
    return E_INVALIDARG;
  }
  return channel->Send(CMDID_NATIVEHOST_TOEXTENSION, endpoint.c_str(), message, reply);
}
