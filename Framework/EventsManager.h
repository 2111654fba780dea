// The events manager: keeps the publishers and subscribers and attaches each subscriber to each
// publisher.
#pragma once

#include <vector>

#include "IEventBus.h"
#include "qvCriticalSection.h"
#include "qvHostedObject.h"

class EventsManager : public qv::CHostedObject, public IEventsManager {
 public:
  static HRESULT Create(IEventsManager** out);

  qv::Result QueryInterface(const GUID& id, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()
  HRESULT AddPublisher(IPublisher* publisher) override;
  HRESULT RemovePublisher(IPublisher* publisher) override;
  HRESULT AddSubscriber(ISubscriber* subscriber) override;
  HRESULT RemoveSubscriber(ISubscriber* subscriber) override;

  void Uninitialize() override;

 private:
  EventsManager() = default;
  ~EventsManager() override = default;

  std::vector<IPublisher*> m_publishers;
  std::vector<ISubscriber*> m_subscribers;
  qv::CCriticalSection m_lock;
};
