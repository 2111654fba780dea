// Key data an element event object may carry. No object of this module answers it; the
// information bar asks for it on key-up events (a plug-in's own event objects may answer).
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IKeyEventData = framework::MakeGuid("CDE9B0E7-3F76-463C-A2EA-DC15D0317FE4");

// The flag slots answer 1 for a key held down.
class IKeyEventData : public qv::IObject {
 public:
  virtual uint32_t GetAltKey() = 0;     // the keyboard event's flag 4
  virtual uint32_t GetCtrlKey() = 0;    // flag 3
  virtual uint32_t GetReserved5() = 0;
  virtual uint32_t GetMetaKey() = 0;    // flag 1
  virtual uint32_t GetReserved7() = 0;
  virtual uint32_t GetShiftKey() = 0;   // flag 2
  virtual uint32_t GetReserved9() = 0;
  virtual uint32_t GetKeyCode() = 0;

 protected:
  ~IKeyEventData() = default;
};
