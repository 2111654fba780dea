// The DOM-event listener that a feature plug-in attaches to a page document. Its calls run on the
// process's UI thread, one at a time, in the order they were posted.
#pragma once

#include <windows.h>

#include <cstdint>

#include "qvObject.h"

class IDomEventListener : public qv::IObject {
 public:
  // `value` is a byte copy of the caller's variant, cleared by the caller after the call: copy it
  // to keep it. `data` is the caller's and becomes the listener's (an object reference, for
  // example). `extra` points to a block the size of a variant that holds nothing to free.
  virtual HRESULT OnEvent(const WCHAR* eventName, VARIANT value, uint32_t kind, uint64_t data, VARIANT* extra) = 0;

 protected:
  ~IDomEventListener() = default;
};
