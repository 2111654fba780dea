// The way out to the native-messaging hosts: the user-session plug-in sends a native-host message
// collection along the route recorded for its (browser kind, window id). Held uncounted.
#pragma once

#include <windows.h>

#include "qvObject.h"

class INativeHostSender {
 public:
  // E_FAIL without a channel; E_INVALIDARG when `message` is no key/value collection, its key 4 or
  // key 3 is missing or 0, or no route is recorded for them; otherwise the channel's result. A reply
  // object may come back in *reply (the caller passes it null and releases what comes back).
  virtual HRESULT Send(qv::IObject* message, qv::IObject** reply) = 0;

 protected:
  ~INativeHostSender() = default;
};
