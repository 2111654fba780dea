/*
 * Finds, within each rule, the contributions with the highest value and, across the rules, those
 * whose highest value is greatest, and publishes an event when that outcome changes. UpdateRule
 * and RemoveRuleValue alter an entry of a CRule, which recomputes its own outcome; only if that
 * differs does Reevaluate compare the engine-wide outcome with the stored snapshot. Satisfaction
 * is a separate question that looks at the entries of all rules, not just the winners. The
 * engine's lock may be held while a rule's lock is taken, and CRule's methods do not take the
 * engine's. CContextRecord creates the engine and registers it for one context.
 */
#include "RulesEngineSrvc.h"

#include <exception>
#include <new>

#include "EventImpl.h"
#include "PublisherImpl.h"
#include "qvExceptionInfo.h"
#include "qvKorErrorInstance.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

namespace {

void ReportFailure(HRESULT result) {
  void* site = nullptr;
  qv::CaptureCodeAddress(&site);
  qv::CErrorInstance().Report(nullptr, site, 0, static_cast<DWORD>(result), 0, false, true, 1, nullptr);
}

// Serves the traces only: 0 stands for no object, and is also what remains when GetNumber writes
// nothing.
uint32_t NumberOf(IRuleObject* object) {
  uint32_t number = 0;
  if (object != nullptr) {
    object->GetNumber(&number);
  }
  return number;
}

// The flag is fixed at creation, so listeners read the state at publishing time even if the rules
// change meanwhile.
class CRulesSatisfiedEventImpl : public TEventObject<IRulesSatisfiedEvent> {
 public:
  static HRESULT Create(bool satisfied, IRulesSatisfiedEvent** out) {
    auto* event = new (std::nothrow) CRulesSatisfiedEventImpl(satisfied);
    if (event == nullptr) {
      return E_OUTOFMEMORY;
    }
    event->AddRef();
    *out = event;
    return S_OK;
  }
  HRESULT GetSatisfied(bool* out) override {
    *out = m_satisfied;
    return S_OK;
  }

 private:
  explicit CRulesSatisfiedEventImpl(bool satisfied)
      : TEventObject<IRulesSatisfiedEvent>(EventTopic::RulesSatisfied), m_satisfied(satisfied) {}
  bool m_satisfied;
};

// Created empty and filled through SetStatus before it is published. GetStatus on an unfilled
// event gives null with S_OK; otherwise the caller gets a reference to release.
class CRulesChangedEventImpl : public TEventObject<IRulesChangedEvent> {
 public:
  static HRESULT Create(IRulesChangedEvent** out) {
    auto* event = new (std::nothrow) CRulesChangedEventImpl();
    if (event == nullptr) {
      return E_OUTOFMEMORY;
    }
    event->AddRef();
    *out = event;
    return S_OK;
  }
  void SetStatus(IRuleStatus* status) { m_status = status; }
  HRESULT GetStatus(IRuleStatus** out) override {
    *out = m_status;
    if (*out != nullptr) {
      (*out)->AddRef();
    }
    return S_OK;
  }

 private:
  // The interface id differs from the topic id here, so it is passed as well. The satisfied event
  // uses its topic id for both.
  CRulesChangedEventImpl() : TEventObject<IRulesChangedEvent>(EventTopic::RulesChanged, &IID_IRulesChangedEvent) {}
  qv::CObjectPtr<IRuleStatus> m_status;
};

}  // namespace

// ---- event sources

CRulesEventSource::~CRulesEventSource() { Unregister(); }

// The registry reference and the context id are stored only after every step has succeeded. A
// non-null m_registry therefore means that the publisher is attached and has to be detached; after
// a failed attach, Unregister merely releases the publisher.
HRESULT CRulesEventSource::Register(IServiceRegistry* registry, uint32_t contextId) {
  IPublisher* publisher = nullptr;
  HRESULT hr = CreatePublisher(&publisher, NO_CONTEXT);
  if (FAILED(hr) || publisher == nullptr) {
    Unregister();
    // A success code without a publisher becomes E_FAIL, so that callers testing FAILED notice it.
    return FAILED(hr) ? hr : E_FAIL;
  }
  // Lets go of an earlier registration before m_publisher is overwritten, which would otherwise
  // leak the old publisher and leave it attached.
  Unregister();
  m_publisher = publisher;
  hr = RegisterPublishedEvent(m_publisher, m_type, contextId);
  if (SUCCEEDED(hr)) {
    hr = AttachPublisher(m_publisher, registry);
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(10, TEXT("event source for context %u: 0x%08X"), contextId, static_cast<unsigned>(hr));
    return hr;
  }
  registry->AddRef();
  m_registry = registry;
  m_contextId = contextId;
  return S_OK;
}

// Copes with a half-finished registration, as each pointer is tested by itself. Detaching needs
// both the publisher and the registry, so it comes before either is released; a second call finds
// both null.
HRESULT CRulesEventSource::Unregister() {
  if (m_publisher != nullptr) {
    if (m_registry != nullptr) {
      DetachPublisher(m_publisher, m_registry);
    }
    m_publisher->Release();
    m_publisher = nullptr;
  }
  if (m_registry != nullptr) {
    m_registry->Release();
    m_registry = nullptr;
  }
  m_contextId = NO_CONTEXT;
  return S_OK;
}

CContextEventSource::CContextEventSource() : CRulesEventSource(EventTopic::ContextEvent) {}

// ---- status

CRuleStatusImpl::CRuleStatusImpl(uint32_t ruleId, uint32_t key, uint32_t value, bool satisfied, IRuleObject* object)
    : m_ruleId(ruleId), m_key(key), m_value(value), m_satisfied(satisfied), m_object(object) {
  // The status keeps its own reference until its destructor, so the object stays valid after the
  // rule entry it came from is replaced or removed.
  if (m_object != nullptr) {
    m_object->AddRef();
  }
}

CRuleStatusImpl::~CRuleStatusImpl() {
  if (m_object != nullptr) {
    m_object->Release();
  }
}

HRESULT CRuleStatusImpl::Create(uint32_t ruleId, uint32_t key, uint32_t value, bool satisfied, IRuleObject* object,
                                IRuleStatus** out) {
  auto* status = new (std::nothrow) CRuleStatusImpl(ruleId, key, value, satisfied, object);
  if (status == nullptr) {
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  status->AddRef();
  *out = status;
  return S_OK;
}

qv::Result CRuleStatusImpl::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IRuleStatus) {
    return qv::AnswerInterface(static_cast<IRuleStatus*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT CRuleStatusImpl::GetRuleId(uint32_t* out) {
  *out = m_ruleId;
  return S_OK;
}
HRESULT CRuleStatusImpl::GetKey(uint32_t* out) {
  *out = m_key;
  return S_OK;
}
HRESULT CRuleStatusImpl::GetValue(uint32_t* out) {
  *out = m_value;
  return S_OK;
}
// Gives null with S_OK when there is no object, as in an outcome where several contributors tie.
// Otherwise the caller must release the reference.
HRESULT CRuleStatusImpl::GetObject(IRuleObject** out) {
  *out = m_object;
  if (m_object != nullptr) {
    m_object->AddRef();
  }
  return S_OK;
}
HRESULT CRuleStatusImpl::GetSatisfied(bool* out) {
  *out = m_satisfied;
  return S_OK;
}

// ---- rule

CRule::CRule(const CRule& other) {
  // Locking the source makes the four values come from the same recompute. As m_entries stays
  // empty, IsSatisfied on a copy would be true whatever the source says; copies are meant for
  // SameOutcome.
  qv::CLockGuard guard(other.m_lock);
  m_top = other.m_top;
  m_mask = other.m_mask;
  m_object = other.m_object;
  m_winners = other.m_winners;
}

// Two nulls match, and a null never matches an object. Distinct objects are settled by the
// contributor's own IsEqual, which runs while a rule's or the engine's lock is held and so must
// not wait for a thread that needs it.
bool CRule::SameObject(IRuleObject* a, IRuleObject* b) {
  return a == b || (a != nullptr && b != nullptr && a->IsEqual(b));
}

// The winners are compared too, because top, mask and object can agree while a winner's satisfied
// flag differs. Equal sizes, with every key of a found in b, mean that the key sets match, so b
// needs no walk of its own.
bool CRule::SameOutcome(uint32_t topA, uint32_t maskA, IRuleObject* objectA, const std::map<uint32_t, RuleEntry>& a,
                        uint32_t topB, uint32_t maskB, IRuleObject* objectB, const std::map<uint32_t, RuleEntry>& b) {
  if (topA != topB || maskA != maskB || !SameObject(objectA, objectB) || a.size() != b.size()) {
    return false;
  }
  for (const auto& [key, entry] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second.value != entry.value || !SameObject(entry.object, it->second.object) ||
        it->second.satisfied != entry.satisfied) {
      return false;
    }
  }
  return true;
}

// Locks neither rule. Reevaluate calls it on two snapshot copies, which are not changed once made.
bool CRule::SameOutcome(const CRule& other) const {
  return SameOutcome(m_top, m_mask, m_object, m_winners, other.m_top, other.m_mask, other.m_object, other.m_winners);
}

// Walks the entries in key order and keeps those sharing the highest value. With key 1 at value 3
// and keys 2 and 4 at value 5, key 1 gives top 3 and mask 1, key 2 starts over with top 5 and mask
// 2, and key 4 ties, giving mask 6 and no object. The caller must hold m_lock.
HRESULT CRule::Recompute(bool* changed) {
  *changed = false;
  try {
    uint32_t top = 0;
    uint32_t mask = 0;
    qv::CObjectPtr<IRuleObject> object;
    std::map<uint32_t, RuleEntry> candidates;
    for (const auto& [key, entry] : m_entries) {
      if (entry.value > top) {
        top = entry.value;
        object = entry.object;
        mask = key;
        candidates.clear();
        candidates[key] = entry;
      } else if (entry.value == top) {
        // A tie has no single object to report, though each winner's entry keeps its own. Because
        // top starts at 0, an entry of value 0 comes here even when it is alone, so it puts its
        // key in the mask but gives no object.
        object.Release();
        mask |= key;
        candidates[key] = entry;
      }
    }
    // The new outcome is built in locals and stored only if it differs. An allocation that throws
    // thus leaves the old outcome whole, and a new but equal object does not replace the stored
    // one.
    if (!SameOutcome(m_top, m_mask, m_object, m_winners, top, mask, object, candidates)) {
      m_top = top;
      m_mask = mask;
      m_object = std::move(object);
      m_winners.swap(candidates);
      QV_TRACE_INFO(20, TEXT("rule outcome: top %u mask 0x%x object %u"), m_top, m_mask, NumberOf(m_object));
      *changed = true;
    }
    return S_OK;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(21, TEXT("rule recompute: %hs"), e.what());
    return E_FAIL;
  }
}

// The two results are independent: flipping the flag of an entry below the top sets only
// flagChanged, while a new value for a winner with the same flag sets only changed.
HRESULT CRule::SetEntry(uint32_t key, uint32_t value, bool satisfied, IRuleObject* object, bool* changed,
                        bool* flagChanged) {
  *changed = false;
  *flagChanged = false;
  qv::CLockGuard guard(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    RuleEntry entry;
    entry.value = value;
    entry.satisfied = satisfied;
    entry.object = object;
    try {
      if (!m_entries.emplace(key, std::move(entry)).second) {
        QV_TRACE_ERROR(22, TEXT("entry %u not inserted"), key);
        return E_FAIL;
      }
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  } else {
    it->second.value = value;
    // This pointer test merely avoids needless reference counting. Whether a new object matters to
    // the outcome is decided by IsEqual in Recompute.
    if (it->second.object.Get() != object) {
      it->second.object = object;
    }
    *flagChanged = it->second.satisfied != satisfied;
    it->second.satisfied = satisfied;
  }
  return Recompute(changed);
}

// Removing the last entry leaves top 0, mask 0 and no object. The rule itself stays in the
// engine's map and then counts as satisfied.
HRESULT CRule::RemoveEntry(uint32_t key, bool* changed) {
  *changed = false;
  qv::CLockGuard guard(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    return E_INVALIDARG;
  }
  m_entries.erase(it);
  return Recompute(changed);
}

// Hands out a copy with its own object reference, so the caller can go on using it while the entry
// changes.
bool CRule::GetEntry(uint32_t key, RuleEntry* out) {
  qv::CLockGuard guard(m_lock);
  auto it = m_entries.find(key);
  if (it == m_entries.end()) {
    return false;
  }
  *out = it->second;
  return true;
}

// Asks the losing entries as well as the winners; a rule without entries is satisfied.
bool CRule::IsSatisfied() {
  qv::CLockGuard guard(m_lock);
  for (const auto& entry : m_entries) {
    if (!entry.second.satisfied) {
      return false;
    }
  }
  return true;
}

// One lock covers all three reads, so top, mask and object belong to the same recompute.
void CRule::GetOutcome(uint32_t* top, uint32_t* mask, qv::CObjectPtr<IRuleObject>* object) {
  qv::CLockGuard guard(m_lock);
  *top = m_top;
  *mask = m_mask;
  *object = m_object;
}

// ---- engine

RulesEngineSrvc::RulesEngineSrvc()
    : m_satisfiedSource(EventTopic::RulesSatisfied), m_changedSource(EventTopic::RulesChanged) {}

HRESULT RulesEngineSrvc::Create(RulesEngineSrvc** out) {
  auto* engine = new (std::nothrow) RulesEngineSrvc();
  if (engine == nullptr) {
    return E_OUTOFMEMORY;
  }
  engine->AddRef();
  *out = engine;
  return S_OK;
}

// Either engine id leads to the same interface pointer.
qv::Result RulesEngineSrvc::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IRulesEngineSrvc || id == IID_IRulesEngineSrvcAlias) {
    return qv::AnswerInterface(static_cast<IRulesEngineSrvc*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

// Until this has run there is no publisher: a rule change is stored, but Reevaluate cannot send
// its event.
HRESULT RulesEngineSrvc::Initialize(IServiceRegistry* registry, uint32_t contextId) {
  HRESULT hr = m_satisfiedSource.Register(registry, contextId);
  if (SUCCEEDED(hr)) {
    hr = m_changedSource.Register(registry, contextId);
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(30, TEXT("rules engine of context %u: 0x%08X"), contextId, static_cast<unsigned>(hr));
  }
  return hr;
}

// Gives up what the engine holds of others: the contributors' objects in the rules, the snapshot
// and m_object, and the registry references inside the two event sources.
void RulesEngineSrvc::Uninitialize() {
  qv::CLockGuard guard(m_lock);
  m_rules.clear();
  m_snapshot.clear();
  try {
    m_satisfiedSource.Unregister();
    m_changedSource.Unregister();
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(31, TEXT("rules engine teardown: %hs"), e.what());
  }
  m_object.Release();
}

// The shared pointer keeps the rule alive after the lock is released, even if Uninitialize clears
// the map meanwhile. An unknown id gives null.
std::shared_ptr<CRule> RulesEngineSrvc::FindRule(uint32_t ruleId) {
  qv::CLockGuard guard(m_lock);
  auto it = m_rules.find(ruleId);
  return it == m_rules.end() ? nullptr : it->second;
}

// True when there are no rules. GetStatus and Reevaluate call this with m_lock already held, so
// that lock has to be re-entrant.
bool RulesEngineSrvc::AllSatisfied() {
  qv::CLockGuard guard(m_lock);
  for (const auto& entry : m_rules) {
    if (!entry.second->IsSatisfied()) {
      return false;
    }
  }
  return true;
}

// Joins the outcome stored by the last Reevaluate with a fresh satisfaction test. The rule id
// field carries the mask of winning rules, and the key field is 0 when several rules tie.
HRESULT RulesEngineSrvc::GetStatus(IRuleStatus** out) {
  qv::CExceptionInfo info;
  try {
    qv::CLockGuard guard(m_lock);
    return CRuleStatusImpl::Create(m_ruleMask, m_keyMask, m_top, AllSatisfied(), m_object, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  *out = nullptr;
  return E_OUTOFMEMORY;
}

// An unknown rule gives S_FALSE and leaves *out unwritten. SUCCEEDED accepts that code, so callers
// have to test for S_OK before using the status.
HRESULT RulesEngineSrvc::GetRuleStatus(uint32_t ruleId, IRuleStatus** out) {
  qv::CExceptionInfo info;
  try {
    std::shared_ptr<CRule> rule = FindRule(ruleId);
    if (!rule) {
      return S_FALSE;
    }
    const bool satisfied = rule->IsSatisfied();
    uint32_t top = 0;
    uint32_t mask = 0;
    qv::CObjectPtr<IRuleObject> object;
    rule->GetOutcome(&top, &mask, &object);
    return CRuleStatusImpl::Create(ruleId, mask, top, satisfied, object, out);
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return E_OUTOFMEMORY;
}

// Copies the contribution's fields, sets the entry and then publishes, the changed event before
// the satisfied one. The result is that of SetEntry alone: a failure to publish is traced but not
// returned.
HRESULT RulesEngineSrvc::UpdateRule(IRuleStatus* contribution) {
  if (contribution == nullptr) {
    QV_TRACE_ERROR(40, TEXT("UpdateRule: no contribution"));
    return E_INVALIDARG;
  }
  uint32_t ruleId = 0;
  contribution->GetRuleId(&ruleId);
  std::shared_ptr<CRule> rule;
  {
    qv::CLockGuard guard(m_lock);
    try {
      // The subscript puts an empty slot in the map before the rule is made. If that allocation
      // fails, the handler erases the slot, because AllSatisfied and Reevaluate use every stored
      // pointer without a null test.
      std::shared_ptr<CRule>& slot = m_rules[ruleId];
      if (!slot) {
        slot = std::make_shared<CRule>();
      }
      rule = slot;
    } catch (const std::bad_alloc&) {
      m_rules.erase(ruleId);
      QV_TRACE_ERROR(41, TEXT("UpdateRule: no memory for rule %u"), ruleId);
      return E_OUTOFMEMORY;
    }
  }
  uint32_t key = 0;
  uint32_t value = 0;
  bool satisfied = false;
  qv::CObjectPtr<IRuleObject> object;
  contribution->GetKey(&key);
  contribution->GetValue(&value);
  contribution->GetObject(object.Receive());
  contribution->GetSatisfied(&satisfied);
  QV_TRACE_INFO(42, TEXT("UpdateRule: rule %u key 0x%x value %u object %u"), ruleId, key, value, NumberOf(object));
  bool changed = false;
  bool flagChanged = false;
  const HRESULT hr = rule->SetEntry(key, value, satisfied, object, &changed, &flagChanged);
  if (hr == S_OK && changed) {
    Reevaluate();
  }
  // Reached when an existing entry's flag has flipped and no entry in any rule is left
  // unsatisfied. A key's first contribution does not lead here, even if it is satisfied.
  if (flagChanged && AllSatisfied()) {
    PublishSatisfied();
  }
  return hr;
}

// An unknown rule gives S_FALSE, an unknown key E_INVALIDARG. A removal may publish the changed
// event; the satisfied event is sent from UpdateRule alone.
HRESULT RulesEngineSrvc::RemoveRuleValue(uint32_t ruleId, uint32_t key) {
  std::shared_ptr<CRule> rule = FindRule(ruleId);
  if (!rule) {
    return S_FALSE;
  }
  bool changed = false;
  const HRESULT hr = rule->RemoveEntry(key, &changed);
  if (hr == E_INVALIDARG) {
    return hr;
  }
  if (hr == S_OK && changed) {
    Reevaluate();
  }
  return S_OK;
}

// S_FALSE covers both an unknown rule and an unknown key. Here the key and value are those of the
// single entry, not a mask and a top.
HRESULT RulesEngineSrvc::GetRuleValue(uint32_t ruleId, uint32_t key, IRuleStatus** out) {
  std::shared_ptr<CRule> rule = FindRule(ruleId);
  RuleEntry entry;
  if (!rule || !rule->GetEntry(key, &entry)) {
    return S_FALSE;
  }
  return CRuleStatusImpl::Create(ruleId, key, entry.value, entry.satisfied, entry.object, out);
}

HRESULT RulesEngineSrvc::AreAllRulesSatisfied(bool* out) {
  *out = AllSatisfied();
  return S_OK;
}

// The stored value and flag are held for callers and play no part in evaluating the rules. Both
// are atomic, so these four accessors take no lock.
HRESULT RulesEngineSrvc::GetValue(uint32_t* out) {
  *out = m_storedValue.load();
  return S_OK;
}
HRESULT RulesEngineSrvc::SetValue(uint32_t value) {
  m_storedValue.store(value);
  return S_OK;
}
HRESULT RulesEngineSrvc::GetFlag(bool* out) {
  *out = m_storedFlag.load();
  return S_OK;
}
HRESULT RulesEngineSrvc::SetFlag(bool flag) {
  m_storedFlag.store(flag);
  return S_OK;
}

// Folds the rules much as Recompute folds entries. Say rule 1 has top 5 with keys 0x2 and rule 4
// has top 5 with keys 0x8: rule 1 sets ruleMask 1 and keyMask 0x2, then rule 4 ties, giving
// ruleMask 5, keyMask 0 and no object. A further rule 8 with top 7 would discard both and leave
// ruleMask 8 with its own keys.
HRESULT RulesEngineSrvc::Reevaluate() {
  uint32_t top = 0;
  uint32_t ruleMask = 0;
  uint32_t keyMask = 0;
  qv::CObjectPtr<IRuleObject> object;
  bool satisfied = false;
  {
    qv::CLockGuard guard(m_lock);
    std::map<uint32_t, std::shared_ptr<CRule>> candidates;
    for (const auto& [ruleId, rule] : m_rules) {
      uint32_t ruleTop = 0;
      uint32_t ruleKeys = 0;
      qv::CObjectPtr<IRuleObject> ruleObject;
      rule->GetOutcome(&ruleTop, &ruleKeys, &ruleObject);
      if (ruleTop < top) {
        continue;
      }
      if (ruleTop > top) {
        top = ruleTop;
        object = ruleObject;
        keyMask = ruleKeys;
        ruleMask = ruleId;
        candidates.clear();
      } else {
        // Keys are kept per rule, so a tie between rules reports neither keys nor an object; the
        // snapshot still holds them rule by rule. A rule with top 0 comes here even when it is
        // first, since top starts at 0.
        object.Release();
        keyMask = 0;
        ruleMask |= ruleId;
      }
      try {
        // The copy freezes this rule's outcome for the next comparison while the live rule goes on
        // changing.
        candidates[ruleId] = std::make_shared<CRule>(*rule);
      } catch (const std::exception& e) {
        QV_TRACE_ERROR(50, TEXT("rule %u left out of the snapshot: %hs"), ruleId, e.what());
      }
    }
    // The totals alone are not enough: a winning entry can change its satisfied flag while top,
    // masks and object stay the same, and that counts as a change too.
    bool same = top == m_top && ruleMask == m_ruleMask && keyMask == m_keyMask &&
                (object.Get() == m_object.Get() ||
                 (object && m_object && m_object->IsEqual(object))) &&
                candidates.size() == m_snapshot.size();
    for (auto it = m_snapshot.begin(); same && it != m_snapshot.end(); ++it) {
      auto candidate = candidates.find(it->first);
      same = candidate != candidates.end() && it->second->SameOutcome(*candidate->second);
    }
    if (same) {
      return S_OK;
    }
    // Stored before anything is published, so a listener that asks GetStatus in response finds the
    // new outcome.
    m_top = top;
    m_object = object;
    m_ruleMask = ruleMask;
    m_keyMask = keyMask;
    m_snapshot.swap(candidates);
    satisfied = AllSatisfied();
    QV_TRACE_INFO(51, TEXT("rules outcome: top %u rules 0x%x keys 0x%x object %u"), top, ruleMask, keyMask,
                  NumberOf(object));
  }
  // The lock is released by now and only locals are used for the event. It therefore describes
  // this evaluation even if another one follows at once, and listeners do not run under the
  // engine's lock.
  IPublisher* publisher = m_changedSource.GetPublisher();
  if (publisher == nullptr) {
    QV_TRACE_ERROR(52, TEXT("rules changed: no publisher"));
    return E_FAIL;
  }
  qv::CObjectPtr<IRulesChangedEvent> event;
  HRESULT hr = CRulesChangedEventImpl::Create(event.Receive());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(53, TEXT("rules changed: no event"));
    return hr;
  }
  qv::CObjectPtr<IRuleStatus> status;
  hr = CRuleStatusImpl::Create(ruleMask, keyMask, top, satisfied, object, status.Receive());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(54, TEXT("rules changed: no status"));
    return hr;
  }
  // The cast holds because Create makes exactly this type. The status has to be in place before
  // the event goes out.
  static_cast<CRulesChangedEventImpl*>(event.Get())->SetStatus(status);
  hr = PublishEvent(publisher, EventTopic::RulesChanged, m_changedSource.GetContextId(), event);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(55, TEXT("rules changed not published: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

// Reads the state again, so the event carries the value at this moment rather than the one its
// caller tested.
HRESULT RulesEngineSrvc::PublishSatisfied() {
  const bool satisfied = AllSatisfied();
  IPublisher* publisher = m_satisfiedSource.GetPublisher();
  if (publisher == nullptr) {
    QV_TRACE_ERROR(60, TEXT("rules satisfied: no publisher"));
    return E_FAIL;
  }
  qv::CObjectPtr<IRulesSatisfiedEvent> event;
  HRESULT hr = CRulesSatisfiedEventImpl::Create(satisfied, event.Receive());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(61, TEXT("rules satisfied: no event"));
    return hr;
  }
  hr = PublishEvent(publisher, EventTopic::RulesSatisfied, m_satisfiedSource.GetContextId(), event);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(62, TEXT("rules satisfied not published: 0x%08X"), static_cast<unsigned>(hr));
  }
  return hr;
}

// ---- context record

CContextRecord::CContextRecord(IServiceRegistry* registry, uint32_t contextId)
    : m_contextId(contextId), m_registry(registry) {
  m_registry->AddRef();
}

CContextRecord::~CContextRecord() {
  if (m_registry != nullptr) {
    m_registry->Release();
  }
}

// NO_CONTEXT is refused because the record registers its engine for one particular context. The
// raw pointer must be freed through Destroy, as the destructor is private; CreateContext passes
// Destroy as the shared pointer's deleter.
HRESULT CContextRecord::Create(IServiceRegistry* registry, uint32_t contextId, CContextRecord** out) {
  if (registry == nullptr || contextId == NO_CONTEXT) {
    QV_TRACE_ERROR(70, TEXT("context record: no registry or no context"));
    return E_FAIL;
  }
  auto* record = new (std::nothrow) CContextRecord(registry, contextId);
  *out = record;
  if (record == nullptr) {
    QV_TRACE_ERROR(71, TEXT("context record: no memory"));
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CContextRecord::Destroy(CContextRecord* record) {
  if (record == nullptr) {
    return;
  }
  // A record that still holds a registered engine would leave it in the registry, where its
  // event sources keep the registry alive: stop it as a deactivation does.
  if (!record->m_engine.IsEmpty()) {
    record->StopRulesEngine();
  }
  // StopRulesEngine may have done this already, in which case Unregister finds nothing to release.
  record->m_eventSource.Unregister();
  delete record;
}

// A start that is already running holds the same lock and finishes first; any later one is
// refused.
void CContextRecord::Close() {
  qv::CLockGuard guard(m_lock);
  m_closed = true;
}

// Holds m_lock throughout, so two threads cannot both find m_engine empty and register an engine.
// When a step fails before registration, the local pointer lets the new engine go.
HRESULT CContextRecord::StartRulesEngine() {
  qv::CLockGuard guard(m_lock);
  if (m_closed) {
    QV_TRACE_INFO(85, TEXT("StartRulesEngine %u: the context is being destroyed"), m_contextId);
    return E_FAIL;
  }
  qv::CObjectPtr<RulesEngineSrvc> engine;
  HRESULT hr = RulesEngineSrvc::Create(engine.Receive());
  if (FAILED(hr)) {
    QV_TRACE_ERROR(80, TEXT("StartRulesEngine %u: no engine"), m_contextId);
    return E_OUTOFMEMORY;
  }
  hr = engine->Initialize(m_registry, m_contextId);
  if (hr != S_OK) {
    QV_TRACE_ERROR(81, TEXT("StartRulesEngine %u: 0x%08X"), m_contextId, static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  if (m_registry == nullptr || m_contextId == NO_CONTEXT) {
    hr = E_FAIL;
  } else if (!m_engine.IsEmpty()) {
    // A second start: the registered engine stays, the new one goes.
    QV_TRACE_ERROR(82, TEXT("StartRulesEngine %u: an engine is registered already"), m_contextId);
    hr = E_FAIL;
  } else {
    // A failed registration clears this again, because a filled m_engine is what makes a later
    // start refuse and a stop unregister.
    m_engine.Assign(static_cast<IRulesEngineSrvc*>(engine.Get()), m_registry, m_contextId);
    hr = m_registry->RegisterForContext(m_contextId, IID_IRulesEngineSrvc, static_cast<IRulesEngineSrvc*>(engine.Get()));
    if (FAILED(hr)) {
      m_engine.Clear();
    }
  }
  if (FAILED(hr)) {
    QV_TRACE_ERROR(83, TEXT("StartRulesEngine %u: not registered, 0x%08X"), m_contextId, static_cast<unsigned>(hr));
    ReportFailure(hr);
    return hr;
  }
  hr = m_eventSource.Register(m_registry, m_contextId);
  if (FAILED(hr)) {
    QV_TRACE_ERROR(84, TEXT("StartRulesEngine %u: context event source 0x%08X"), m_contextId,
                   static_cast<unsigned>(hr));
    ReportFailure(hr);
  }
  return hr;
}

// Does not test m_closed, so a holder can still stop the engine of a context that has left the
// manager. Without an engine, only the event source is let go.
HRESULT CContextRecord::StopRulesEngine() {
  qv::CLockGuard guard(m_lock);
  qv::IObject* engine = m_engine.GetObject();
  if (engine != nullptr) {
    // The extra reference keeps the engine alive through Unregister, so the Release below can tell
    // how many references others still hold. A remainder is traced but is not a failure.
    engine->AddRef();
    m_engine.Unregister(IID_IRulesEngineSrvc);
    const uint64_t left = engine->Release();
    if (left != 0) {
      QV_TRACE_ERROR(90, TEXT("rules engine of context %u keeps %u references"), m_contextId,
                     static_cast<unsigned>(left));
    }
  }
  m_eventSource.Unregister();
  return S_OK;
}
