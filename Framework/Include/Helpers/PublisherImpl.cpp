/*
 * Delivers events to subscribers by the pair of context id and event type. An event source creates
 * a publisher, registers its pairs and then attaches the publisher to the events manager. Attach
 * files a subscriber's aspects under registered pairs in priority order, and Detach takes them
 * out. Publishing picks up a counted snapshot of one pair's aspects under the lock and calls them
 * after the lock is released. Snapshots are cached in m_runs, so a change to the lists has to drop
 * them.
 */
#include "PublisherImpl.h"

#include <exception>
#include <new>
#include <vector>

#include "qvExceptionInfo.h"
#include "qvKorErrorInstance.h"
#include "qvLockGuard.h"
#include "qvObject.h"

using framework::CGuidText;

namespace {

// Own publishers only: the free functions work on what CreatePublisher made.
CPublisherImpl* AsImpl(IPublisher* publisher) { return static_cast<CPublisherImpl*>(publisher); }

}  // namespace

// ---- key aspect

HRESULT CSubscriberAspectImpl::Create(const GUID& type, uint32_t contextId, ISubscriberAspect** out) {
  CSubscriberAspectImpl* key = new (std::nothrow) CSubscriberAspectImpl(contextId, type);
  if (key == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The count starts at 0, so this makes the one reference that the caller must release.
  key->AddRef();
  *out = key;
  return S_OK;
}

qv::Result CSubscriberAspectImpl::QueryInterface(const GUID& id, void** out) {
  return qv::CHostedObject::QueryInterfaceSelf(static_cast<ISubscriberAspect*>(this), id, out);
}

uint64_t CSubscriberAspectImpl::Release() {
  // fetch_sub returns the count before the subtraction, hence the extra minus one: 1 before means
  // 0 now.
  const uint64_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    delete this;
  }
  return count;
}

HRESULT CSubscriberAspectImpl::GetContext(uint32_t* contextId) {
  *contextId = m_contextId;
  return S_OK;
}

HRESULT CSubscriberAspectImpl::GetType(GUID* type) {
  *type = m_type;
  return S_OK;
}

bool CSubscriberAspectImpl::Matches(ISubscriberAspect* other) {
  if (other == nullptr) {
    return false;
  }
  uint32_t contextId = NO_CONTEXT;
  GUID type = GUID{};
  other->GetContext(&contextId);
  other->GetType(&type);
  return contextId == m_contextId && type == m_type;
}

HRESULT CSubscriberAspectImpl::GetPriority(uint32_t*) { return E_NOTIMPL; }
HRESULT CSubscriberAspectImpl::GetCallback(qv::IObject**, EventCallback*) { return E_NOTIMPL; }
bool CSubscriberAspectImpl::IsSameAspect(ISubscriberAspect* other) { return other == this; }

// ---- runs as deliveries see them

class CPublisherImpl::CAspectRun {
 public:
  CAspectRun(uint32_t contextId, const GUID& type) : m_contextId(contextId), m_type(type) {}
  CAspectRun(const CAspectRun&) = delete;
  CAspectRun& operator=(const CAspectRun&) = delete;

  bool Is(uint32_t contextId, const GUID& type) const { return m_contextId == contextId && m_type == type; }
  void Add(ISubscriberAspect* aspect) {
    // Stored before it is counted: if push_back throws, no reference was taken, so the destructor
    // releases exactly what the vector holds.
    m_aspects.push_back(aspect);
    aspect->AddRef();
  }
  size_t Count() const { return m_aspects.size(); }
  ISubscriberAspect* At(size_t i) const { return m_aspects[i]; }
  void AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  ~CAspectRun() {
    for (ISubscriberAspect* aspect : m_aspects) aspect->Release();
  }

  // Starts at 1 for m_runs, the reference DropRunsLocked gives back.
  std::atomic<uint32_t> m_refCount{1};
  const uint32_t m_contextId;
  const GUID m_type;
  std::vector<ISubscriberAspect*> m_aspects;
};

namespace {

// A delivery's reference to its run, released however the delivery ends.
template <class TRun>
class CRunHold {
 public:
  CRunHold() = default;
  ~CRunHold() {
    if (m_run != nullptr) m_run->Release();
  }
  CRunHold(const CRunHold&) = delete;
  CRunHold& operator=(const CRunHold&) = delete;
  // Meant for one call per hold, since a run taken earlier would not be released. Call it under
  // the publisher's lock, while m_runs still keeps the run alive.
  void Take(TRun* run) {
    run->AddRef();
    m_run = run;
  }
  TRun* operator->() const { return m_run; }

 private:
  TRun* m_run = nullptr;
};

}  // namespace

// ---- publisher

CPublisherImpl::~CPublisherImpl() { DropRunsLocked(); }

// Needs m_lock held, except in the destructor. A run still being delivered stays until its
// CRunHold ends.
void CPublisherImpl::DropRunsLocked() {
  for (CAspectRun* run : m_runs) run->Release();
  m_runs.clear();
}

HRESULT CPublisherImpl::Create(uint32_t contextId, IPublisher** out) {
  CPublisherImpl* publisher = new (std::nothrow) CPublisherImpl(contextId);
  if (publisher == nullptr) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  publisher->AddRef();
  *out = publisher;
  return S_OK;
}

qv::Result CPublisherImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IPublisher) {
    return qv::AnswerInterface(static_cast<IPublisher*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

bool CPublisherImpl::HasContexts() {
  qv::CLockGuard guard(m_lock);
  return !m_contexts.empty();
}

uint32_t CPublisherImpl::GetAttachedCount() {
  qv::CLockGuard guard(m_lock);
  return m_attached;
}

void CPublisherImpl::TraceFind(uint32_t contextId, const GUID& type, const WCHAR* caller) {
  QV_TRACE_INFO(10, TEXT("%s: context %u type %s"),
                caller != nullptr ? caller : TEXT("CPublisherImpl::FindSubscriberAspect"), contextId,
                CGuidText(type).Get());
}

// Returns E_FAIL for an unknown context only. A known context without the type gives S_OK with
// *first at the list's end, so callers test that as well. The iterators are for use while m_lock
// is held.
HRESULT CPublisherImpl::FindSubscriberAspect(uint32_t contextId, const GUID& type, ContextMap::iterator* context,
                                             TypeList** list, TypeList::iterator* first, const WCHAR* caller) {
  TraceFind(contextId, type, caller);
  auto it = m_contexts.find(contextId);
  if (it == m_contexts.end()) {
    return E_FAIL;
  }
  *context = it;
  *list = &it->second;
  *first = it->second.find(type);
  return S_OK;
}

// Registers the pair by storing a null placeholder, without which Attach skips aspects of that
// type. The key is read but not kept. Registering a pair twice gives E_FAIL and leaves the lists
// as they were.
HRESULT CPublisherImpl::AddPublishedAspect(ISubscriberAspect* key) {
  if (key == nullptr) {
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    GUID type = GUID{};
    uint32_t contextId = NO_CONTEXT;
    key->GetType(&type);
    key->GetContext(&contextId);
    QV_TRACE_INFO(20, TEXT("AddPublishedAspect: context %u type %s"), contextId, CGuidText(type).Get());
    // A context's list lives in its map node: registering costs one node for it and one per type.
    TypeList* list = nullptr;
    try {
      list = &m_contexts[contextId];
    } catch (const std::bad_alloc&) {
      QV_TRACE_ERROR(21, TEXT("AddPublishedAspect: no memory"));
      return E_OUTOFMEMORY;
    }
    if (list->find(type) != list->end()) {
      QV_TRACE_ERROR(22, TEXT("AddPublishedAspect: %s is registered for context %u already"), CGuidText(type).Get(),
                     contextId);
      return E_FAIL;
    }
    list->emplace(type, nullptr);
    DropRunsLocked();
    return S_OK;
  }
  QV_CATCH_STDONLY(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

// Keeps a run sorted by falling priority. A new aspect goes before the first entry whose priority
// is not above its own, so among equals the latest comes first. With 30, 20, 10 stored, a new 20
// passes 30 and stops at the old 20: 30, new 20, old 20, 10.
HRESULT CPublisherImpl::InsertSubscriberAspect(TypeList* list, TypeList::iterator first, const GUID& type,
                                               ISubscriberAspect* aspect) {
  if (list == nullptr || aspect == nullptr || first == list->end() || first->second == nullptr) {
    QV_TRACE_ERROR(30, TEXT("InsertSubscriberAspect: nothing to insert into"));
    return E_FAIL;
  }
  uint32_t newPriority = 0;
  uint32_t current = 0;
  aspect->GetPriority(&newPriority);
  first->second->GetPriority(&current);
  TypeList::iterator position = first;
  while (newPriority < current) {
    ++position;
    if (position == list->end() || position->second == nullptr || !(position->first == type)) {
      // The run has ended: the hint is now the next type's entry or the list's end, so the aspect
      // becomes the last of its run.
      break;
    }
    current = 0;
    position->second->GetPriority(&current);
  }
  // On a multimap this inserts right before the hint; a plain emplace would append to the run and
  // lose the priority order. If it throws, no reference has been taken yet.
  list->emplace_hint(position, type, aspect);
  aspect->AddRef();
  return S_OK;
}

// Stores the aspects whose pair is registered and skips the others, so S_OK does not mean that any
// was attached. Duplicates are not checked for: an aspect attached twice is stored twice.
HRESULT CPublisherImpl::Attach(ISubscriber* subscriber) {
  if (subscriber == nullptr) {
    QV_TRACE_ERROR(40, TEXT("Attach: no subscriber"));
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    uint32_t count = 0;
    subscriber->GetAspectCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
      qv::CObjectPtr<ISubscriberAspect> aspect;
      subscriber->GetAspect(index, aspect.Receive());
      if (!aspect) {
        continue;
      }
      GUID type = GUID{};
      uint32_t contextId = NO_CONTEXT;
      aspect->GetType(&type);
      aspect->GetContext(&contextId);
      ContextMap::iterator context;
      TypeList* list = nullptr;
      TypeList::iterator first;
      if (FAILED(FindSubscriberAspect(contextId, type, &context, &list, &first, TEXT("CPublisherImpl::Attach")))) {
        continue;
      }
      if (first == list->end()) {
        QV_TRACE_INFO(41, TEXT("Attach: %s is not published for context %u"), CGuidText(type).Get(), contextId);
        continue;
      }
      // The first aspect of a type takes over the placeholder's node; later ones get nodes of
      // their own.
      if (first->second == nullptr) {
        first->second = aspect;
        aspect->AddRef();
      } else if (FAILED(InsertSubscriberAspect(list, first, type, aspect))) {
        QV_TRACE_ERROR(42, TEXT("Attach: aspect not inserted"));
        continue;
      }
      DropRunsLocked();
      ++m_attached;
      QV_TRACE_INFO(43, TEXT("Attach: %u aspects attached"), m_attached);
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Asks the subscriber for its aspects again and removes, for each, the first stored entry whose
// IsSameAspect accepts it. One that is not found is only traced, and the result is still S_OK.
HRESULT CPublisherImpl::Detach(ISubscriber* subscriber) {
  if (subscriber == nullptr) {
    QV_TRACE_ERROR(50, TEXT("Detach: no subscriber"));
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    uint32_t count = 0;
    subscriber->GetAspectCount(&count);
    for (uint32_t index = 0; index < count; ++index) {
      qv::CObjectPtr<ISubscriberAspect> aspect;
      subscriber->GetAspect(index, aspect.Receive());
      if (!aspect) {
        continue;
      }
      GUID type = GUID{};
      uint32_t contextId = NO_CONTEXT;
      aspect->GetType(&type);
      aspect->GetContext(&contextId);
      ContextMap::iterator context;
      TypeList* list = nullptr;
      TypeList::iterator first;
      if (FAILED(FindSubscriberAspect(contextId, type, &context, &list, &first, TEXT("CPublisherImpl::Detach")))) {
        continue;
      }
      if (first == list->end()) {
        QV_TRACE_INFO(51, TEXT("Detach: %s is not published for context %u"), CGuidText(type).Get(), contextId);
        continue;
      }
      bool found = false;
      for (auto it = first; it != list->end() && it->first == type; ++it) {
        if (it->second != nullptr && it->second->IsSameAspect(aspect)) {
          // Saved first, because erase invalidates the iterator. A delivery in progress holds its
          // own reference through its run.
          ISubscriberAspect* stored = it->second;
          list->erase(it);
          DropRunsLocked();
          stored->Release();
          --m_attached;
          found = true;
          break;
        }
      }
      if (!found) {
        QV_TRACE_INFO(52, TEXT("Detach: aspect for %s not attached"), CGuidText(type).Get());
      }
      // A context left without entries goes too, so HasContexts turns false when the last one is
      // removed.
      if (list->empty()) {
        m_contexts.erase(context);
      }
    }
    return S_OK;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Looks in m_runs first and builds the run from the list on a miss. The returned pointer is
// borrowed from m_runs, so the caller must take its own reference before unlocking. *hr has a
// meaning only when null is returned.
CPublisherImpl::CAspectRun* CPublisherImpl::GetRunLocked(uint32_t contextId, const GUID& type, HRESULT* hr) {
  for (CAspectRun* run : m_runs) {
    if (run->Is(contextId, type)) {
      TraceFind(contextId, type, TEXT("CPublisherImpl::Publish"));
      return run;
    }
  }
  ContextMap::iterator context;
  TypeList* list = nullptr;
  TypeList::iterator first;
  *hr = FindSubscriberAspect(contextId, type, &context, &list, &first, TEXT("CPublisherImpl::Publish"));
  if (FAILED(*hr)) {
    return nullptr;
  }
  if (first == list->end()) {
    QV_TRACE_ERROR(61, TEXT("Publish: %s is not published for context %u"), CGuidText(type).Get(), contextId);
    *hr = E_FAIL;
    return nullptr;
  }
  // Room is made before the run exists, so the push_back at the end cannot throw and leak it.
  m_runs.reserve(m_runs.size() + 1);
  CAspectRun* run = new CAspectRun(contextId, type);
  try {
    for (auto it = first; it != list->end() && it->first == type; ++it) {
      // The placeholder is left out. A registered type without subscribers thus gives an empty
      // run, and Publish returns S_OK without calling anyone.
      if (it->second != nullptr) {
        run->Add(it->second);
      }
    }
  } catch (...) {
    run->Release();
    throw;
  }
  m_runs.push_back(run);
  return run;
}

HRESULT CPublisherImpl::Publish(ISubscriberAspect* key, IEvent* event) {
  if (key == nullptr || event == nullptr) {
    QV_TRACE_ERROR(60, TEXT("Publish: no key or event"));
    return E_FAIL;
  }
  qv::CExceptionInfo info;
  try {
    // Declared outside the locked block, so its reference is dropped after the lock is released.
    CRunHold<CAspectRun> aspects;
    {
      qv::CCriticalSectionGuard guard(m_lock);
      GUID type = GUID{};
      uint32_t contextId = NO_CONTEXT;
      key->GetType(&type);
      key->GetContext(&contextId);
      HRESULT hr = E_FAIL;
      CAspectRun* run = GetRunLocked(contextId, type, &hr);
      if (run == nullptr) {
        return hr;
      }
      aspects.Take(run);
    }
    HRESULT result = S_OK;
    for (size_t i = 0; i < aspects->Count(); ++i) {
      ISubscriberAspect* aspect = aspects->At(i);
      qv::IObject* target = nullptr;
      EventCallback fn = nullptr;
      HRESULT hr = aspect->GetCallback(&target, &fn);
      // Such an aspect is reported and passed over without changing the result. GetCallback may
      // have set target even so, and that reference has to be given back.
      if (FAILED(hr) || target == nullptr || fn == nullptr) {
        QV_TRACE_ERROR(62, TEXT("Publish: no callback (0x%08X)"), static_cast<unsigned>(hr));
        if (target != nullptr) {
          target->Release();
        }
        void* site = nullptr;
        qv::CaptureCodeAddress(&site);
        qv::CErrorInstance().Report(nullptr, site, 0, static_cast<DWORD>(E_UNEXPECTED), 0, false, true, 1, nullptr);
        continue;
      }
      // Called without m_lock, so a callback can attach, detach or publish here. The run in hand
      // does not change: an aspect added now waits for a later Publish, and one detached now may
      // still be called.
      fn(target, event);
      bool handled = false;
      // Asked after each call, and only exactly S_OK counts. If the second of three aspects marks
      // the event, the third is not called and the result is S_FALSE.
      if (event->IsHandled(&handled) == S_OK && handled) {
        result = S_FALSE;
        target->Release();
        break;
      }
      target->Release();
    }
    return result;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_FAIL;
}

// Gives back the references the lists still hold, which the destructor does not do. The traced
// number counts placeholders too.
void CPublisherImpl::Uninitialize() {
  qv::CLockGuard guard(m_lock);
  DropRunsLocked();
  for (auto& [contextId, list] : m_contexts) {
    QV_TRACE_ERROR(70, TEXT("publisher released with context %u (%u entries)"), contextId,
                   static_cast<unsigned>(list.size()));
    for (auto& entry : list) {
      if (entry.second != nullptr) {
        entry.second->Release();
      }
    }
  }
  m_contexts.clear();
}

// ---- free functions

HRESULT CreatePublisher(IPublisher** out, uint32_t contextId) { return CPublisherImpl::Create(contextId, out); }

HRESULT RegisterPublishedEvent(IPublisher* publisher, const GUID& type, uint32_t contextId) {
  if (publisher == nullptr) {
    return E_INVALIDARG;
  }
  // The publisher keeps the pair, not the key: on the stack, it costs no allocation per type.
  CSubscriberAspectImpl key(contextId, type);
  // Works for a stack object because AddPublishedAspect takes no reference: the count starts at 0,
  // so an AddRef and Release pair would delete the key.
  return AsImpl(publisher)->AddPublishedAspect(&key);
}

namespace {

// Turns a lookup that succeeds without an object into E_FAIL, so S_OK means that manager is set.
HRESULT FindEventsManager(IServiceRegistry* registry, qv::CObjectPtr<IEventsManager>& manager) {
  qv::CObjectPtr<qv::IObject> service;
  HRESULT hr = registry->QueryService(IID_IEventsManager, service.Receive());
  if (FAILED(hr) || !service) {
    QV_TRACE_ERROR(81, TEXT("no events manager (0x%08X)"), static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  manager = static_cast<IEventsManager*>(service.Get());
  return S_OK;
}

}  // namespace

// At least one pair has to be registered first, or this returns E_FAIL without asking the
// registry.
HRESULT AttachPublisher(IPublisher* publisher, IServiceRegistry* registry) {
  if (registry == nullptr) {
    return E_INVALIDARG;
  }
  if (publisher == nullptr || !AsImpl(publisher)->HasContexts()) {
    return E_FAIL;
  }
  qv::CObjectPtr<IEventsManager> manager;
  HRESULT hr = FindEventsManager(registry, manager);
  if (FAILED(hr)) {
    return hr;
  }
  return manager->AddPublisher(publisher);
}

HRESULT DetachPublisher(IPublisher* publisher, IServiceRegistry* registry) {
  if (registry == nullptr) {
    QV_TRACE_ERROR(82, TEXT("DetachPublisher: no registry"));
    return E_FAIL;
  }
  qv::CObjectPtr<IEventsManager> manager;
  HRESULT hr = FindEventsManager(registry, manager);
  if (FAILED(hr)) {
    return hr;
  }
  return manager->RemovePublisher(publisher);
}

// The result of Publish comes through unchanged. S_FALSE is a success code, so a test with FAILED
// alone does not show that the event was handled.
HRESULT PublishEvent(IPublisher* publisher, const GUID& type, uint32_t contextId, IEvent* event) {
  if (publisher == nullptr) {
    return E_FAIL;
  }
  // The key lives for this call only: on the stack, it costs no allocation on the hot path.
  CSubscriberAspectImpl key(contextId, type);
  return AsImpl(publisher)->Publish(&key, event);
}
