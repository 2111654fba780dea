// The handlers of a channel and the rule that Close waits for the deliveries under way and that
// nothing is delivered after it.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "qvIpc.h"

namespace qvipc {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return memcmp(&a, &b, sizeof(GUID)) < 0; }
};

class CDeliveryGate {
 public:
  enum class Entry { Closed, NoHandler, Entered };

  // E_INVALIDARG for a null handler, E_UNEXPECTED after Close.
  HRESULT Register(const GUID& type, qv::IIpcMessageHandler* handler, void* context);
  // Entered: the handler with a reference, to be called and then Leave().
  Entry Enter(const GUID& type, qv::CObjectPtr<qv::IIpcMessageHandler>& handler, void*& context);
  void Leave();
  bool IsClosed();
  // Whether this thread is inside a delivery of this gate.
  bool InsideDelivery();
  // Refuses deliveries from now on, waits for those under way (but the caller's own) and releases
  // the handlers. A Close while another runs waits for it, unless called inside a delivery.
  void Close();

 private:
  struct Entry_ {
    qv::CObjectPtr<qv::IIpcMessageHandler> handler;
    void* context = nullptr;
  };

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<GUID, Entry_, GuidLess> m_handlers;
  int m_running = 0;
  bool m_closed = false;
  bool m_closeDone = false;
  // The threads inside a delivery; kept here rather than in thread-local storage, which the
  // library would leave behind in every thread when it unloads. A list that keeps its room, so
  // that a delivery allocates nothing here.
  std::vector<DWORD> m_delivering;
};

}  // namespace qvipc
