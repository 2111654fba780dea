// The per-context rules engine, its status snapshots and events, and the per-context record that
// starts and stops it.
#pragma once

#include <map>
#include <memory>

#include "IRulesEngineSrvc.h"
#include "IServiceRegistry.h"
#include "ServiceRegistration.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

// One published event type of one context.
class CRulesEventSource {
 public:
  explicit CRulesEventSource(const GUID& type) : m_type(type) {}
  virtual ~CRulesEventSource();
  CRulesEventSource(const CRulesEventSource&) = delete;
  CRulesEventSource& operator=(const CRulesEventSource&) = delete;

  HRESULT Register(IServiceRegistry* registry, uint32_t contextId);
  HRESULT Unregister();
  IPublisher* GetPublisher() const { return m_publisher; }
  uint32_t GetContextId() const { return m_contextId; }

 private:
  GUID m_type;
  IPublisher* m_publisher = nullptr;
  uint32_t m_contextId = NO_CONTEXT;
  IServiceRegistry* m_registry = nullptr;
};

// The context event type, registered for every active context and never published.
class CContextEventSource : public CRulesEventSource {
 public:
  CContextEventSource();
};

class CRuleStatusImpl : public qv::CHostedObject, public IRuleStatus {
 public:
  static HRESULT Create(uint32_t ruleId, uint32_t key, uint32_t value, bool satisfied, IRuleObject* object,
                        IRuleStatus** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetRuleId(uint32_t* out) override;
  HRESULT GetKey(uint32_t* out) override;
  HRESULT GetValue(uint32_t* out) override;
  HRESULT GetObject(IRuleObject** out) override;
  HRESULT GetSatisfied(bool* out) override;

 private:
  CRuleStatusImpl(uint32_t ruleId, uint32_t key, uint32_t value, bool satisfied, IRuleObject* object);
  ~CRuleStatusImpl() override;

  uint32_t m_ruleId;
  uint32_t m_key;
  uint32_t m_value;
  bool m_satisfied;
  IRuleObject* m_object;
};

struct RuleEntry {
  uint32_t value = 0;
  bool satisfied = false;
  qv::CObjectPtr<IRuleObject> object;
};

// One rule: its contributions and the outcome among them.
class CRule {
 public:
  CRule() = default;
  // A snapshot copy: the outcome and winners, without the entries.
  CRule(const CRule& other);
  CRule& operator=(const CRule&) = delete;

  // Sets the entry of `key`; *changed when the rule's outcome changed, *flagChanged when an
  // existing entry's satisfied flag changed.
  HRESULT SetEntry(uint32_t key, uint32_t value, bool satisfied, IRuleObject* object, bool* changed,
                   bool* flagChanged);
  // E_INVALIDARG when the key has no entry.
  HRESULT RemoveEntry(uint32_t key, bool* changed);
  bool GetEntry(uint32_t key, RuleEntry* out);
  bool IsSatisfied();
  void GetOutcome(uint32_t* top, uint32_t* mask, qv::CObjectPtr<IRuleObject>* object);
  // The outcome test of two rules (stored against candidate).
  bool SameOutcome(const CRule& other) const;

 private:
  HRESULT Recompute(bool* changed);
  static bool SameObject(IRuleObject* a, IRuleObject* b);
  static bool SameOutcome(uint32_t topA, uint32_t maskA, IRuleObject* objectA, const std::map<uint32_t, RuleEntry>& a,
                          uint32_t topB, uint32_t maskB, IRuleObject* objectB, const std::map<uint32_t, RuleEntry>& b);

  friend class RulesEngineSrvc;

  uint32_t m_top = 0;
  uint32_t m_mask = 0;
  qv::CObjectPtr<IRuleObject> m_object;
  std::map<uint32_t, RuleEntry> m_winners;
  std::map<uint32_t, RuleEntry> m_entries;
  mutable qv::CCriticalSection m_lock;
};

class RulesEngineSrvc : public qv::CHostedObject, public IRulesEngineSrvc {
 public:
  static HRESULT Create(RulesEngineSrvc** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT GetStatus(IRuleStatus** out) override;
  HRESULT GetRuleStatus(uint32_t ruleId, IRuleStatus** out) override;
  HRESULT UpdateRule(IRuleStatus* contribution) override;
  HRESULT RemoveRuleValue(uint32_t ruleId, uint32_t key) override;
  HRESULT GetRuleValue(uint32_t ruleId, uint32_t key, IRuleStatus** out) override;
  HRESULT AreAllRulesSatisfied(bool* out) override;
  HRESULT GetValue(uint32_t* out) override;
  HRESULT SetValue(uint32_t value) override;
  HRESULT GetFlag(bool* out) override;
  HRESULT SetFlag(bool flag) override;

  using qv::CHostedObject::Initialize;  // the object base's, beside the engine's
  HRESULT Initialize(IServiceRegistry* registry, uint32_t contextId);
  void Uninitialize() override;

 private:
  typedef std::map<uint32_t, std::shared_ptr<CRule>> RuleMap;

  RulesEngineSrvc();
  ~RulesEngineSrvc() override = default;

  std::shared_ptr<CRule> FindRule(uint32_t ruleId);
  bool AllSatisfied();
  HRESULT Reevaluate();
  HRESULT PublishSatisfied();

  RuleMap m_rules;
  CRulesEventSource m_satisfiedSource;
  uint32_t m_top = 0;
  qv::CObjectPtr<IRuleObject> m_object;
  uint32_t m_ruleMask = 0;
  uint32_t m_keyMask = 0;
  std::map<uint32_t, std::shared_ptr<CRule>> m_snapshot;
  CRulesEventSource m_changedSource;
  qv::CCriticalSection m_lock;
  std::atomic<uint32_t> m_storedValue{0};
  std::atomic<bool> m_storedFlag{false};
};

// What the context manager keeps per context. The manager hands it out shared: a tab's teardown
// may still stop an engine while another thread destroys the context.
class CContextRecord {
 public:
  static HRESULT Create(IServiceRegistry* registry, uint32_t contextId, CContextRecord** out);
  // Stops an engine it still holds (as StopRulesEngine), lets the context event source go and
  // frees the record.
  static void Destroy(CContextRecord* record);

  HRESULT StartRulesEngine();
  HRESULT StopRulesEngine();
  // The context left the manager: a holder may still stop the engine, but no longer start one.
  void Close();
  uint32_t GetContextId() const { return m_contextId; }

 private:
  CContextRecord(IServiceRegistry* registry, uint32_t contextId);
  ~CContextRecord();

  uint32_t m_contextId;
  IServiceRegistry* m_registry;  // one reference
  qv::CCriticalSection m_lock;  // starts and stops of one record, from several tabs' threads
  bool m_closed = false;
  ServiceRegistration m_engine;
  CContextEventSource m_eventSource;
};
