/*
 * Keeps publishers and subscribers linked to each other: whichever side arrives later is attached
 * to what the other side already holds, and a removal detaches first and drops the reference
 * afterwards. Publishers sit in a list for their order and in an index that maps each pointer to
 * its place in that list, so the two containers must change together. Subscribers sit in a plain
 * vector. One lock guards all three and stays held during the Attach and Detach calls.
 */
#include "EventsManager.h"

#include <algorithm>
#include <exception>
#include <new>

#include "qvLockGuard.h"
#include "qvTrace.h"

// The caller receives the object with one reference and has to release it. On E_OUTOFMEMORY the
// out pointer is left as it was.
HRESULT EventsManager::Create(IEventsManager** out) {
  EventsManager* manager = new (std::nothrow) EventsManager();
  if (manager == nullptr) {
    return E_OUTOFMEMORY;
  }
  manager->AddRef();
  *out = manager;
  return S_OK;
}

qv::Result EventsManager::QueryInterface(const GUID& id, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (id == qv::PRIMARY_INTERFACE_ID || id == IID_IEventsManager) {
    return qv::AnswerInterface(static_cast<IEventsManager*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}

HRESULT EventsManager::AddPublisher(IPublisher* publisher) {
  try {
    qv::CLockGuard guard(m_lock);
    if (publisher == nullptr) {
      return E_FAIL;
    }
    // Checks for a duplicate and reserves the index slot in one lookup. The slot holds no usable
    // list position until the insertion below fills it.
    auto [entry, added] = m_publisherIndex.try_emplace(publisher);
    if (!added) {
      QV_TRACE_ERROR(10, TEXT("AddPublisher: %p is present already"), publisher);
      return E_FAIL;
    }
    try {
      entry->second = m_publishers.insert(m_publishers.end(), publisher);
    } catch (...) {
      // If the list insertion throws, the reserved slot would point nowhere and a later
      // RemovePublisher would erase through it, so it is taken back before the exception goes on.
      m_publisherIndex.erase(entry);
      throw;
    }
    publisher->AddRef();
    for (ISubscriber* subscriber : m_subscribers) {
      publisher->Attach(subscriber);
    }
    return S_OK;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(11, TEXT("AddPublisher: %hs"), e.what());
    return E_FAIL;
  }
}

HRESULT EventsManager::RemovePublisher(IPublisher* publisher) {
  try {
    qv::CLockGuard guard(m_lock);
    auto entry = m_publisherIndex.find(publisher);
    if (publisher == nullptr || entry == m_publisherIndex.end()) {
      QV_TRACE_ERROR(20, TEXT("RemovePublisher: %p is not present"), publisher);
      return E_FAIL;
    }
    for (ISubscriber* subscriber : m_subscribers) {
      publisher->Detach(subscriber);
    }
    // A list iterator stays valid while other elements come and go, so the stored one still fits
    // and no search is needed. It is read from the entry, so the entry goes second.
    m_publishers.erase(entry->second);
    m_publisherIndex.erase(entry);
    publisher->Release();
    return S_OK;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(21, TEXT("RemovePublisher: %hs"), e.what());
    return E_FAIL;
  }
}

HRESULT EventsManager::AddSubscriber(ISubscriber* subscriber) {
  try {
    qv::CLockGuard guard(m_lock);
    if (subscriber == nullptr ||
        std::find(m_subscribers.begin(), m_subscribers.end(), subscriber) != m_subscribers.end()) {
      QV_TRACE_ERROR(30, TEXT("AddSubscriber: %p refused"), subscriber);
      return E_FAIL;
    }
    // This can throw, so it comes before AddRef; a failed insertion then leaves no reference
    // behind.
    m_subscribers.push_back(subscriber);
    subscriber->AddRef();
    for (IPublisher* publisher : m_publishers) {
      publisher->Attach(subscriber);
    }
    return S_OK;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(31, TEXT("AddSubscriber: %hs"), e.what());
    return E_FAIL;
  }
}

HRESULT EventsManager::RemoveSubscriber(ISubscriber* subscriber) {
  try {
    qv::CLockGuard guard(m_lock);
    auto it = std::find(m_subscribers.begin(), m_subscribers.end(), subscriber);
    if (subscriber == nullptr || it == m_subscribers.end()) {
      QV_TRACE_ERROR(40, TEXT("RemoveSubscriber: %p is not present"), subscriber);
      return E_FAIL;
    }
    // The subscriber is detached everywhere while the manager still holds its reference, because
    // the Release below may be the last one.
    for (IPublisher* publisher : m_publishers) {
      publisher->Detach(subscriber);
    }
    m_subscribers.erase(it);
    subscriber->Release();
    return S_OK;
  } catch (const std::exception& e) {
    QV_TRACE_ERROR(41, TEXT("RemoveSubscriber: %hs"), e.what());
    return E_FAIL;
  }
}

void EventsManager::Uninitialize() {
  qv::CLockGuard guard(m_lock);
  if (!m_subscribers.empty()) {
    QV_TRACE_ERROR(50, TEXT("events manager released with %u subscribers"),
                   static_cast<unsigned>(m_subscribers.size()));
  }
  if (!m_publishers.empty()) {
    QV_TRACE_ERROR(51, TEXT("events manager released with %u publishers"), static_cast<unsigned>(m_publishers.size()));
  }
  // All pairs are detached before the first Release, so both sides of each Detach are still
  // referenced. With 2 publishers and 3 subscribers that makes 6 calls.
  for (IPublisher* publisher : m_publishers) {
    for (ISubscriber* subscriber : m_subscribers) {
      publisher->Detach(subscriber);
    }
  }
  for (IPublisher* publisher : m_publishers) {
    publisher->Release();
  }
  for (ISubscriber* subscriber : m_subscribers) {
    subscriber->Release();
  }
  m_publishers.clear();
  m_publisherIndex.clear();
  m_subscribers.clear();
}
