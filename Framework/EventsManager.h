// The events manager: keeps the publishers and subscribers and attaches each subscriber to each
// publisher.
#pragma once

#include <list>
#include <unordered_map>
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

  // In order of addition; every tab adds and removes several, so each is found by its index.
  std::list<IPublisher*> m_publishers;
  std::unordered_map<IPublisher*, std::list<IPublisher*>::iterator> m_publisherIndex;
  std::vector<ISubscriber*> m_subscribers;
  qv::CCriticalSection m_lock;
};
