// Framework events and the event bus: publishers, subscribers and their aspects, events manager.
#pragma once

#include "FrameworkGuid.h"
#include "qvObject.h"

// The constexpr has the text converted during compilation, so an id costs no parsing at run time,
// and inline makes all including sources share one object.
inline constexpr GUID IID_IEvent = framework::MakeGuid("CA857AF9-1C26-430E-9EF2-9FDB31018C46");
inline constexpr GUID IID_IPublisher = framework::MakeGuid("0AD46F88-69D2-4F9B-ABC8-8C51178B19A6");
inline constexpr GUID IID_IEventsManager = framework::MakeGuid("B76A61AA-F4E9-40AA-A440-D8386FD900B6");

// One event object goes through the callbacks of a run in turn, so what one callback sets on it
// can be seen by the next.
class IEvent : public qv::IObject {
 public:
  virtual HRESULT GetType(GUID* type) = 0;
  // Publish asks this after a callback returns and stops on exactly S_OK with *handled true; other
  // results let delivery go on.
  virtual HRESULT IsHandled(bool* handled) = 0;
  virtual HRESULT SetHandled() = 0;

 protected:
  ~IEvent() = default;
};

// What an aspect's callback is called with; its result is not used.
typedef HRESULT (*EventCallback)(qv::IObject* target, IEvent* event);

// Serves both as a subscription, which is stored and called, and as a mere key, of which the
// publisher reads only context and type.
class ISubscriberAspect : public qv::IObject {
 public:
  // The publisher files an aspect under its context and type at Attach and reads both again at
  // Detach, so they must stay the same in between.
  virtual HRESULT GetContext(uint32_t* contextId) = 0;
  virtual HRESULT GetType(GUID* type) = 0;
  virtual bool Matches(ISubscriberAspect* other) = 0;
  // Larger is called earlier.
  virtual HRESULT GetPriority(uint32_t* priority) = 0;
  // The object to call (one reference for the caller) and the function to call it with.
  virtual HRESULT GetCallback(qv::IObject** target, EventCallback* fn) = 0;
  // Detach picks the entry to remove with this, since several subscriptions can share one context
  // and type.
  virtual bool IsSameAspect(ISubscriberAspect* other) = 0;

 protected:
  ~ISubscriberAspect() = default;
};

class ISubscriber : public qv::IObject {
 public:
  virtual HRESULT GetAspectCount(uint32_t* count) = 0;
  // The publisher passes indexes from 0 to count - 1 and skips one that yields no object.
  virtual HRESULT GetAspect(uint32_t index, ISubscriberAspect** out) = 0;

 protected:
  ~ISubscriber() = default;
};

class IPublisher : public qv::IObject {
 public:
  virtual HRESULT Attach(ISubscriber* subscriber) = 0;
  virtual HRESULT Detach(ISubscriber* subscriber) = 0;

 protected:
  ~IPublisher() = default;
};

// Found through the service registry under IID_IEventsManager; AttachPublisher and DetachPublisher
// hand publishers to it.
class IEventsManager : public qv::IObject {
 public:
  virtual HRESULT AddPublisher(IPublisher* publisher) = 0;
  virtual HRESULT RemovePublisher(IPublisher* publisher) = 0;
  virtual HRESULT AddSubscriber(ISubscriber* subscriber) = 0;
  virtual HRESULT RemoveSubscriber(ISubscriber* subscriber) = 0;

 protected:
  ~IEventsManager() = default;
};

// Event types; the topic under which one is published equals its type except where named.
namespace EventTopic {
// Aspects and publishers meet by exact equality of these ids, so a changed value has to reach both
// sides at once.
inline constexpr GUID NavigationBegin = framework::MakeGuid("01416EC7-C598-47B8-AEB3-21C14E143479");
inline constexpr GUID NavigationConfirm = framework::MakeGuid("030A300E-7D5A-4BAD-A4DA-4471B5F52697");
inline constexpr GUID NavigationRequest = framework::MakeGuid("1A779B9C-A949-4327-B2F7-342B996290CF");
inline constexpr GUID NavigationResponse = framework::MakeGuid("C7BF71B4-808F-4E83-ADB1-44A7309DD08E");
inline constexpr GUID NavigationDocument = framework::MakeGuid("65F7C6EF-C490-4635-8023-F017D7FCDBDF");
inline constexpr GUID NavigationComplete = framework::MakeGuid("4476674A-1893-4AD1-8E1D-E9CB8BB6F125");
inline constexpr GUID DOMContentLoaded = framework::MakeGuid("0ABACA2E-5074-40C8-9227-505045EF6B82");
inline constexpr GUID FrameLoaded = framework::MakeGuid("E79FBB92-1CE1-46D0-A714-2B1CBFAF6374");
inline constexpr GUID FormSubmit = framework::MakeGuid("4774DE6F-4648-4C48-963D-BC610D3F3B28");
inline constexpr GUID Tab = framework::MakeGuid("B434923D-C84C-4222-8EDD-850DD4DC01B2");
inline constexpr GUID GuidedFlow = framework::MakeGuid("BCC4F668-C195-4220-873C-BBA8081ED5E8");
inline constexpr GUID ChromeCallback = framework::MakeGuid("EC381A7C-E62E-47B3-8C07-EE0DA2DBA4DB");
inline constexpr GUID FormFillResultType = framework::MakeGuid("AB4031D0-6B02-4E6A-89A9-EEA63A773613");
// A different id from FormFillResultType, so an aspect filed under one is not called for an event
// published under the other.
inline constexpr GUID FormFillResult = framework::MakeGuid("9CBD6A1A-393F-4913-865F-2B3963E903C7");
inline constexpr GUID FormElementType = framework::MakeGuid("89881EED-70AC-4499-BAA6-8805E50942D9");
inline constexpr GUID FormElement = framework::MakeGuid("B1278DD8-5E0A-4A1C-9828-E07EF2BE51B4");
inline constexpr GUID RulesSatisfied = framework::MakeGuid("8F834AFB-9238-492F-B180-13BE4939DEDB");
inline constexpr GUID RulesChanged = framework::MakeGuid("6039FE74-1741-4159-A4A9-64DB9E943317");
inline constexpr GUID ContextEvent = framework::MakeGuid("7EC524C9-F7D5-48E2-B422-BF90364DA29D");
}  // namespace EventTopic
