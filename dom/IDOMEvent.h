// The DOM event objects that feature plug-ins make through a document and fill themselves. The
// mouse and key interfaces begin with the plain event's slots.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IDOMEvent = framework::MakeGuid("0B0C9AF5-8D35-47EE-A583-8B5096BA6E82");
// Mouse and key events have separate ids because their tables differ after slot 6: slot 8 writes a
// uint32_t in one and a bool in the other. Query for the wanted id rather than casting from
// IDOMEvent.
inline constexpr GUID IID_IDOMMouseEvent = framework::MakeGuid("D9B15D66-8E91-4CF5-972F-EE7651EC8221");
inline constexpr GUID IID_IDOMKeyEvent = framework::MakeGuid("AD164F3F-5FFD-45DE-A6BA-09B852DEDF04");

// Slots 3 to 6 are shared by both derived interfaces, so a method added here would move all of
// theirs. GetTarget hands out a plain IObject, which the caller must query for the interface it
// needs.
class IDOMEvent : public qv::IObject {
 public:
  // 3
  virtual HRESULT GetType(uint32_t* out) = 0;
  // 4
  virtual HRESULT GetValue(uint64_t* out) = 0;
  // 5: E_FAIL and null without a target
  virtual HRESULT GetTarget(qv::IObject** out) = 0;
  // 6
  virtual HRESULT SetHandled() = 0;

 protected:
  ~IDOMEvent() = default;
};

// InitMouseEvent takes the first value before the second, but the getters stand the other way
// round: slot 9 is the second, slot 10 the first. Both have the same type, so a swap compiles
// unnoticed.
class IDOMMouseEvent : public IDOMEvent {
 public:
  // 7
  virtual HRESULT GetCode(uint32_t* out) = 0;
  // 8
  virtual HRESULT GetExtra(uint32_t* out) = 0;
  // 9
  virtual HRESULT GetSecondValue(uint64_t* out) = 0;
  // 10
  virtual HRESULT GetFirstValue(uint64_t* out) = 0;
  // 11
  virtual HRESULT GetFlag1(bool* out) = 0;
  // 12
  virtual HRESULT GetFlag2(bool* out) = 0;
  // 13
  virtual HRESULT GetFlag3(bool* out) = 0;
  // 14: a null value stores 0
  virtual HRESULT InitMouseEvent(uint32_t code, bool flag1, bool flag2, bool flag3, const uint64_t* firstValue,
                                 const uint64_t* secondValue) = 0;

 protected:
  ~IDOMMouseEvent() = default;
};

class IDOMKeyEvent : public IDOMEvent {
 public:
  // 7
  virtual HRESULT GetKeyCode(uint32_t* out) = 0;
  // 8
  virtual HRESULT GetTypeFlag(bool* out) = 0;
  // 9
  virtual HRESULT GetFlag1(bool* out) = 0;
  // 10
  virtual HRESULT GetFlag2(bool* out) = 0;
  // 11
  virtual HRESULT GetFlag3(bool* out) = 0;
  // 12
  virtual HRESULT InitKeyEvent(uint32_t keyCode, bool flag1, bool flag2, bool flag3) = 0;

 protected:
  ~IDOMKeyEvent() = default;
};
