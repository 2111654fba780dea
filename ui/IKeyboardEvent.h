// A key released on an element of a tab's toolbar or information bar, as feature plug-ins read it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IKeyboardEvent = framework::MakeGuid("C89515FA-BFF1-4B4A-8706-12B42D6F2F71");

class IKeyboardEvent : public qv::IObject {
 public:
  virtual HRESULT GetKeyCode(uint32_t* keyCode) = 0;
  virtual HRESULT GetFlag1(bool* flag) = 0;
  virtual HRESULT GetFlag2(bool* flag) = 0;
  virtual HRESULT GetFlag3(bool* flag) = 0;
  virtual HRESULT GetFlag4(bool* flag) = 0;

 protected:
  ~IKeyboardEvent() = default;
};
