// The per-context rules engine: contributions to rules and the outcome across them.
#pragma once

#include "IEventBus.h"

// Sets the contract between contributors and the engine. A contributor hands UpdateRule an
// IRuleStatus, the engine keeps its values as one entry per rule id and key, and queries are
// answered with the same interface. One event tells listeners of a new outcome, the other of the
// satisfied state.
inline constexpr GUID IID_IRulesEngineSrvc = framework::MakeGuid("A98CCC28-796D-4FD8-BB75-F16C35ADF8A9");
inline constexpr GUID IID_IRulesEngineSrvcAlias = framework::MakeGuid("0E2738AD-4746-474E-B0D4-3ED90CABD06F");
inline constexpr GUID IID_IRuleStatus = framework::MakeGuid("C716440B-65CA-40AE-A68B-4D68B7D6913F");
inline constexpr GUID IID_IRulesSatisfiedEvent = EventTopic::RulesSatisfied;
inline constexpr GUID IID_IRulesChangedEvent = framework::MakeGuid("B399C2AE-E1A2-4247-B122-BB6564384778");

// Supplied by contributors; the engine keeps, compares and traces it.
class IRuleObject : public qv::IObject {
 public:
  virtual HRESULT GetNumber(uint32_t* out) = 0;
  // Decides whether a replaced object counts as a change, so an equal but distinct object causes
  // no event by itself.
  virtual bool IsEqual(IRuleObject* other) = 0;

 protected:
  ~IRuleObject() = default;
};

// The same five fields describe one contribution, one rule or the whole engine. For a rule the key
// is a mask of the winning keys; for the engine the rule id is a mask as well.
class IRuleStatus : public qv::IObject {
 public:
  virtual HRESULT GetRuleId(uint32_t* out) = 0;
  virtual HRESULT GetKey(uint32_t* out) = 0;
  virtual HRESULT GetValue(uint32_t* out) = 0;
  virtual HRESULT GetObject(IRuleObject** out) = 0;
  virtual HRESULT GetSatisfied(bool* out) = 0;

 protected:
  ~IRuleStatus() = default;
};

class IRulesEngineSrvc : public qv::IObject {
 public:
  virtual HRESULT GetStatus(IRuleStatus** out) = 0;
  virtual HRESULT GetRuleStatus(uint32_t ruleId, IRuleStatus** out) = 0;
  virtual HRESULT UpdateRule(IRuleStatus* contribution) = 0;
  virtual HRESULT RemoveRuleValue(uint32_t ruleId, uint32_t key) = 0;
  virtual HRESULT GetRuleValue(uint32_t ruleId, uint32_t key, IRuleStatus** out) = 0;
  virtual HRESULT AreAllRulesSatisfied(bool* out) = 0;
  virtual HRESULT GetValue(uint32_t* out) = 0;
  virtual HRESULT SetValue(uint32_t value) = 0;
  virtual HRESULT GetFlag(bool* out) = 0;
  virtual HRESULT SetFlag(bool flag) = 0;

 protected:
  ~IRulesEngineSrvc() = default;
};

class IRulesSatisfiedEvent : public IEvent {
 public:
  virtual HRESULT GetSatisfied(bool* out) = 0;

 protected:
  ~IRulesSatisfiedEvent() = default;
};

class IRulesChangedEvent : public IEvent {
 public:
  virtual HRESULT GetStatus(IRuleStatus** out) = 0;

 protected:
  ~IRulesChangedEvent() = default;
};
