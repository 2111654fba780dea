/*
 * Lets a thread send a request to the browser extension and block until the answer addressed to it
 * arrives. SendAndWait lists a waiter under the calling thread's id, sends the message and sleeps
 * on the waiter's event; an incoming answer runs from OnMessage through OnNamedMessage to a
 * handler, and SetResult stores its collection in the waiter and sets the event. SetSender has to
 * wire the proxy first; unwiring drains the running sends, then wakes the waiters. The singleton,
 * the sender state and the waiter lists have separate locks, and the sender is called with none of
 * them held.
 */
#include "JScriptProxy.h"

#include <new>

#include "DomCallKey.h"
#include "JsonText.h"
#include "NativeHostMessage.h"
#include "RequestParam.h"
#include "UIThreadId.h"
#include "Utf8Text.h"
#include "qvExceptionInfo.h"
#include "qvKeyValueCollection.h"
#include "qvStringObject.h"
#include "qvValueCollectionConvert.h"

namespace {

// Guards the singleton pointer and every change of its reference count.
qv::CCriticalSection& SingletonLock() {
  static qv::CCriticalSection lock;
  return lock;
}
// Release clears it before the count can reach 0, so under the lock a non-null value names an
// object that can still be given a new reference.
JScriptProxy* g_instance = nullptr;

// The method a finished native-host message asks for: "method_name" of its JSON text, if any.
std::string MethodNameOfMessage(qv::IKeyValueCollection* message) {
  qv::CObjectPtr<qv::IObject> payload;
  qv::CObjectPtr<qv::IString> text;
  if (!message->GetObject(NativeHostMessageKey::Payload, payload.Receive()) ||
      qv::Failed(text.QueryFrom(payload, qv::IID_IString))) {
    // An empty name is no error: SetResult then skips its name check and takes whatever answer
    // names the waiting thread.
    return {};
  }
  const char* utf8 = text->GetStringA();
  Json::Value json;
  std::string name;
  if (utf8 != nullptr && SUCCEEDED(JsonText::ParseMessage(utf8, json))) {
    const Json::Value* member = JsonMember::Find(json, "method_name");
    if (member != nullptr && member->isString()) {
      name = member->asString();
    }
  }
  return name;
}

}  // namespace

JScriptProxy* JScriptProxy::GetInstance(qv::IModuleLifetimeMgr* host) {
  // AddRef enters this lock again on the same thread, so the lock has to be re-entrant. Holding it
  // throughout keeps two first callers from making two proxies.
  qv::CCriticalSectionGuard hold(SingletonLock());
  if (g_instance != nullptr) {
    g_instance->AddRef();
    return g_instance;
  }
  auto* proxy = new (std::nothrow) JScriptProxy();
  if (proxy == nullptr) {
    QV_TRACE_ERROR(100, TEXT("JScriptProxy: out of memory"));
    return nullptr;
  }
  proxy->Initialize();
  // A failed Attach is only traced; the proxy is published and handed out all the same.
  if (host != nullptr && qv::Failed(proxy->Attach(host))) {
    QV_TRACE_WARNING(101, TEXT("JScriptProxy: the host refused to lock the module"));
  }
  g_instance = proxy;
  proxy->AddRef();
  return proxy;
}

uint64_t JScriptProxy::AddRef() {
  qv::CCriticalSectionGuard hold(SingletonLock());
  return CHostedObject::AddRef();
}

uint64_t JScriptProxy::Release() {
  {
    qv::CCriticalSectionGuard hold(SingletonLock());
    // With other references left, the test and the decrement share one hold of the lock, so no
    // AddRef or Release can change the count in between.
    if (m_refCount.load(std::memory_order_acquire) != 1) {
      return CHostedObject::Release();
    }
    // The last reference: nobody can reach the object any more once the pointer is cleared.
    if (g_instance == this) {
      g_instance = nullptr;
    }
  }
  // The last reference is dropped past the lock, so teardown does not run under it. A GetInstance
  // call that comes now sees null and makes a new proxy.
  return CHostedObject::Release();
}

qv::Result JScriptProxy::QueryInterface(const GUID& interfaceId, void** out) {
  return QueryNoInterface(interfaceId, out);
}

JScriptProxy::~JScriptProxy() = default;

void JScriptProxy::Uninitialize() {
  // Comes before the base class's part, so that the old sender is out of use and the waiting
  // threads are woken by then.
  SetSender(nullptr);
  CHostedObject::Uninitialize();
}

void JScriptProxy::SetSender(INativeHostSender* sender, qv::IObject* uiThread, DWORD uiThreadId) {
  // Declared outside the locked block so that the old reference is dropped only after m_senderLock
  // is free.
  qv::CObjectPtr<qv::IObject> oldUiThread;
  {
    std::unique_lock<std::mutex> hold(m_senderLock);
    m_sender = sender;
    oldUiThread = std::move(m_uiThread);
    m_uiThread = uiThread;
    // A given id wins. With 0, the recorded id is taken only when a UI-thread object is passed and
    // no id is known yet, so SetSender(nullptr) leaves a known id in place.
    if (uiThreadId != 0) {
      m_uiThreadId.store(uiThreadId, std::memory_order_release);
    } else if (uiThread != nullptr && m_uiThreadId.load(std::memory_order_acquire) == 0) {
      m_uiThreadId.store(GetRecordedUIThreadId(), std::memory_order_release);
    }
    if (sender == nullptr) {
      // m_sender is already null, so no new send starts unless another call wires the proxy again.
      // Unwiring from inside Send would wait for that very send and never return.
      m_sendsDone.wait(hold, [this] { return m_sendsInFlight == 0; });
    }
  }
  // A thread listed by now gets this wake; one that lists itself later finds no sender and fails
  // its send. So neither sleeps out its timeout.
  if (sender == nullptr) {
    WakeAllWaiters();
  }
}

bool JScriptProxy::IsWired() {
  std::lock_guard<std::mutex> hold(m_senderLock);
  return m_sender != nullptr;
}

HRESULT JScriptProxy::SendThroughSender(qv::IObject* message) {
  INativeHostSender* sender = nullptr;
  {
    std::lock_guard<std::mutex> hold(m_senderLock);
    sender = m_sender;
    if (sender == nullptr) {
      QV_TRACE_ERROR(102, TEXT("JScriptProxy: no sender"));
      return E_FAIL;
    }
    // Counted under the same hold as the null check: an unwiring SetSender either sees this send
    // in the count or has already made it fail above.
    ++m_sendsInFlight;
  }
  qv::CObjectPtr<qv::IObject> reply;
  const HRESULT hr = sender->Send(message, reply.Receive());
  // Released before the count drops, so an unwiring SetSender does not return while the reply is
  // still held here.
  reply.Release();
  {
    std::lock_guard<std::mutex> hold(m_senderLock);
    if (--m_sendsInFlight == 0) {
      m_sendsDone.notify_all();
    }
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(103, TEXT("JScriptProxy: send failed: 0x%08X"), hr);
  }
  return hr;
}

void JScriptProxy::CopyUIThreadIdIfUnknown() {
  if (m_uiThreadId.load(std::memory_order_acquire) == 0) {
    DWORD expected = 0;
    // The exchange succeeds only while the id is still 0, so one that SetSender stored since the
    // load is kept.
    m_uiThreadId.compare_exchange_strong(expected, GetRecordedUIThreadId(), std::memory_order_acq_rel);
  }
}

HRESULT JScriptProxy::Post(qv::IObject* message) {
  if (!IsWired()) {
    QV_TRACE_ERROR(104, TEXT("JScriptProxy::Post: not wired"));
    return E_FAIL;
  }
  qv::CObjectPtr<qv::IObject> primary;
  if (message == nullptr || qv::Failed(message->QueryInterface(qv::PRIMARY_INTERFACE_ID, primary.ReceiveVoid())) ||
      !primary) {
    QV_TRACE_ERROR(105, TEXT("JScriptProxy::Post: no message"));
    return E_INVALIDARG;
  }
  return SendThroughSender(primary);
}

HRESULT JScriptProxy::SendAndWait(uint32_t browserKind, qv::IKeyValueCollection* request,
                                  qv::IKeyValueCollection** result, uint32_t timeoutMs, bool buildMessage) {
  if (!IsWired()) {
    QV_TRACE_ERROR(106, TEXT("JScriptProxy::SendAndWait: not wired"));
    return E_FAIL;
  }
  if (request == nullptr || result == nullptr) {
    QV_TRACE_ERROR(107, TEXT("JScriptProxy::SendAndWait: no request"));
    return E_INVALIDARG;
  }
  CopyUIThreadIdIfUnknown();

  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> message;
    std::unique_ptr<Waiter> waiter = TakeWaiter();
    if (!waiter) {
      return E_FAIL;
    }
    if (buildMessage) {
      if (FAILED(BuildDomMethodCall(browserKind, request, message.Receive(), &waiter->methodName)) || !message) {
        QV_TRACE_ERROR(108, TEXT("JScriptProxy::SendAndWait: the request could not be built"));
        // The waiter is not listed yet, so it is simply destroyed here and needs no RemoveWaiter.
        return E_FAIL;
      }
    } else {
      message = request;
      waiter->methodName = MethodNameOfMessage(request);
    }

    const DWORD threadId = GetCurrentThreadId();
    // Copied now because the move into the list leaves `waiter` empty.
    const HANDLE event = waiter->event;
    {
      // The waiter is in before the request leaves, so that no answer can come too early.
      qv::CCriticalSectionGuard hold(m_waiterLock);
      ListWaiterLocked(threadId, std::move(waiter));
    }

    const HRESULT sent = SendThroughSender(message);
    if (FAILED(sent)) {
      // Once unlisted, a late answer finds no waiter and is dropped instead of being left for this
      // thread's next request.
      RemoveWaiter(threadId);
      return sent;
    }

    const DWORD wait = WaitForSingleObject(event, timeoutMs);
    if (wait != WAIT_OBJECT_0) {
      if (wait == WAIT_TIMEOUT) {
        QV_TRACE_INFO(110, TEXT("JScriptProxy::SendAndWait: no answer within %u ms"), timeoutMs);
      } else {
        QV_TRACE_ERROR(111, TEXT("JScriptProxy::SendAndWait: the wait failed (%u)"), GetLastError());
      }
      // An answer stored between the timeout and this call is discarded with the waiter; the
      // request still counts as failed.
      RemoveWaiter(threadId);
      return E_FAIL;
    }
    qv::CObjectPtr<qv::IKeyValueCollection> answer;
    std::unique_ptr<Waiter> done;
    {
      qv::CCriticalSectionGuard hold(m_waiterLock);
      done = UnlistWaiterLocked(threadId);
      // Taken under the lock because SetResult writes the field under it, and before RetireWaiter,
      // which clears it.
      if (done) answer = std::move(done->result);
    }
    RetireWaiter(std::move(done));
    // WakeAllWaiters sets the event without storing a result. An answer stored before that wake is
    // still returned.
    if (!answer) {
      QV_TRACE_INFO(112, TEXT("JScriptProxy::SendAndWait: unwired while waiting"));
      return E_FAIL;
    }
    *result = answer.Detach();
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  // The exception may have come before the waiter was listed; RemoveWaiter then finds nothing and
  // does nothing.
  RemoveWaiter(GetCurrentThreadId());
  return E_FAIL;
}

HRESULT JScriptProxy::SetResult(qv::IKeyValueCollection* result, DWORD threadId, const char* methodName) {
  if (result == nullptr) {
    QV_TRACE_ERROR(113, TEXT("JScriptProxy::SetResult: no result"));
    return E_INVALIDARG;
  }
  Waiter* waiter = nullptr;
  {
    qv::CCriticalSectionGuard hold(m_waiterLock);
    waiter = FindWaiterLocked(threadId);
    if (waiter == nullptr) {
      QV_TRACE_INFO(114, TEXT("JScriptProxy::SetResult: thread %u does not wait; answer dropped"), threadId);
      return S_OK;
    }
    // The check needs a name on both sides. A thread waiting for "getValue" accepts "GETVALUE",
    // drops "click", and accepts an answer passed without a name.
    if (methodName != nullptr && !waiter->methodName.empty() &&
        !Utf8Text::EqualsNoCase(methodName, waiter->methodName)) {
      QV_TRACE_INFO(115, TEXT("JScriptProxy::SetResult: answer for %hs, thread %u waits for %hs; dropped"), methodName,
                    threadId, waiter->methodName.c_str());
      return S_OK;
    }
    waiter->result = result;
    // Raised under the lock, so a thread that unlists the waiter afterwards is sure to see it; the
    // lock gives the ordering, and relaxed is enough.
    waiter->signalling.fetch_add(1, std::memory_order_relaxed);
  }
  // Past the lock, which the woken thread takes next; the waiter stays until the count is down.
  SetEvent(waiter->event);
  // Pairs with the acquire load in RetireWaiter. From here on the waiter may be reused or freed,
  // so it must not be touched again.
  waiter->signalling.fetch_sub(1, std::memory_order_release);
  return S_OK;
}

void JScriptProxy::RemoveWaiter(DWORD threadId) {
  std::unique_ptr<Waiter> waiter;
  {
    qv::CCriticalSectionGuard hold(m_waiterLock);
    waiter = UnlistWaiterLocked(threadId);
  }
  RetireWaiter(std::move(waiter));
}

std::unique_ptr<JScriptProxy::Waiter> JScriptProxy::TakeWaiter() {
  std::unique_ptr<Waiter> waiter;
  {
    qv::CCriticalSectionGuard hold(m_waiterLock);
    // Room for every spare from the start, so that retiring one never allocates, and for as many
    // waiting at once.
    m_spareWaiters.reserve(MAX_SPARE_WAITERS);
    m_waiters.reserve(MAX_SPARE_WAITERS);
    if (!m_spareWaiters.empty()) {
      waiter = std::move(m_spareWaiters.back());
      m_spareWaiters.pop_back();
    }
  }
  if (waiter) {
    // An answer that came as its last wait timed out may have left the event set.
    ResetEvent(waiter->event);
    return waiter;
  }
  waiter = std::make_unique<Waiter>();
  // Auto-reset and initially unset: a satisfied wait clears the event by itself.
  waiter->event.Attach(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!waiter->event.IsValid()) {
    QV_TRACE_ERROR(109, TEXT("JScriptProxy::SendAndWait: no event (%u)"), GetLastError());
    return nullptr;
  }
  return waiter;
}

JScriptProxy::Waiter* JScriptProxy::FindWaiterLocked(DWORD threadId) {
  for (auto& entry : m_waiters) {
    if (entry.first == threadId) return entry.second.get();
  }
  return nullptr;
}

void JScriptProxy::ListWaiterLocked(DWORD threadId, std::unique_ptr<Waiter> waiter) {
  // Keeps at most one entry per thread id, which the lookups rely on when they stop at the first
  // match.
  for (auto& entry : m_waiters) {
    if (entry.first == threadId) {
      entry.second = std::move(waiter);
      return;
    }
  }
  m_waiters.emplace_back(threadId, std::move(waiter));
}

std::unique_ptr<JScriptProxy::Waiter> JScriptProxy::UnlistWaiterLocked(DWORD threadId) {
  for (auto& entry : m_waiters) {
    if (entry.first != threadId) continue;
    std::unique_ptr<Waiter> waiter = std::move(entry.second);
    // Fills the gap with the last entry, so order is not kept: removing 10 from 10, 20, 30 leaves
    // 30, 20. The test avoids moving the last entry onto itself.
    if (&entry != &m_waiters.back()) entry = std::move(m_waiters.back());
    m_waiters.pop_back();
    return waiter;
  }
  return nullptr;
}

void JScriptProxy::RetireWaiter(std::unique_ptr<Waiter> waiter) {
  if (!waiter) return;
  // Out of the list no answer finds it; one that did is at most setting the event now.
  while (waiter->signalling.load(std::memory_order_acquire) != 0) SwitchToThread();
  // Emptied before it becomes a spare, so the next request inherits neither name nor answer, and
  // before the lock, so the answer is not released under it.
  waiter->methodName.clear();
  waiter->result.Release();
  qv::CCriticalSectionGuard hold(m_waiterLock);
  // With 16 spares already kept, the waiter is not stored and is freed with the parameter.
  if (m_spareWaiters.size() < MAX_SPARE_WAITERS) m_spareWaiters.push_back(std::move(waiter));
}

void JScriptProxy::WakeAllWaiters() {
  qv::CCriticalSectionGuard hold(m_waiterLock);
  // Entries stay listed and their results untouched; a woken thread unlists its own waiter in
  // SendAndWait.
  for (auto& entry : m_waiters) {
    SetEvent(entry.second->event);
  }
}

HRESULT JScriptProxy::OnMessage(const Json::Value& message) {
  const Json::Value* name = JsonMember::Find(message, "messageName");
  if (name == nullptr) {
    QV_TRACE_ERROR(116, TEXT("JScriptProxy::OnMessage: no messageName"));
    return E_INVALIDARG;
  }
  std::string_view text;
  // A messageName that does not read as a string is ignored with S_OK, unlike a missing one.
  return JsonMember::StringView(*name, text) ? OnNamedMessage(text, message) : S_OK;
}

HRESULT JScriptProxy::OnNamedMessage(std::string_view name, const Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    if (Utf8Text::EqualsNoCase(name, "chromeHtmlMessage")) {
      return HandleChromeHtmlMessage(message);
    }
    if (Utf8Text::EqualsNoCase(name, "collectURLsResponse")) {
      return HandleCollectURLsResponse(message);
    }
    if (Utf8Text::EqualsNoCase(name, "setResultsResponse")) {
      return HandleReturnValue(message);
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}

HRESULT JScriptProxy::StartAnswer(bool hasName, DWORD threadId, qv::CObjectPtr<qv::IKeyValueCollection>& result) {
  if (!hasName) {
    QV_TRACE_ERROR(117, TEXT("answer without messageName"));
    return E_INVALIDARG;
  }
  result.Attach(qv::CKeyValueCollectionImpl::Create());
  if (!result) {
    QV_TRACE_ERROR(118, TEXT("answer: no collection"));
    return E_OUTOFMEMORY;
  }
  // Checked after the collection is made, so it is released again and the caller gets no result
  // along with the failure.
  if (threadId == 0) {
    result.Release();
    QV_TRACE_ERROR(119, TEXT("answer names no caller thread"));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT JScriptProxy::HandleReturnValue(const Json::Value& message) {
  qv::CExceptionInfo info;
  try {
    qv::CObjectPtr<qv::IKeyValueCollection> result;
    const DWORD threadId = JsonMember::CallerThreadId(message);
    const HRESULT started = StartAnswer(JsonMember::Find(message, "messageName") != nullptr, threadId, result);
    if (FAILED(started)) {
      return started;
    }
    bool returnValue = false;
    // A missing or null member leaves false. Numbers are true unless zero, so 0.5 gives true.
    if (const Json::Value* member = JsonMember::Find(message, "returnValue")) {
      switch (member->type()) {
        case Json::booleanValue:
          returnValue = member->asBool();
          break;
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
          returnValue = member->asDouble() != 0.0;
          break;
        case Json::stringValue:
          // Only emptiness counts, not the wording: the text "false" gives true.
          returnValue = !member->asString().empty();
          break;
        case Json::nullValue:
          break;
        default:
          QV_TRACE_ERROR(120, TEXT("setResultsResponse: returnValue is an array or object"));
          // SetResult is not reached, so this message does not wake the waiting thread, which goes
          // on waiting up to its timeout.
          return E_UNEXPECTED;
      }
    }
    if (!result->SetBool(DomCallKey::ReturnValue, returnValue)) {
      QV_TRACE_ERROR(121, TEXT("setResultsResponse: the value could not be stored"));
      return E_FAIL;
    }
    // Passes no method name, so the answer goes to whatever request the thread is waiting on. A
    // thread that no longer waits still gives S_OK.
    if (FAILED(SetResult(result, threadId))) {
      return E_FAIL;
    }
    return S_OK;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
  return E_UNEXPECTED;
}
