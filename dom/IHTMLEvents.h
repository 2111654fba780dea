// The click and key-release events of the HTML windows the extension renders for the module.
#pragma once

#include <windows.h>

#include <cstdint>

#include "FrameworkGuid.h"
#include "qvObject.h"

inline constexpr GUID IID_IHTMLMouseEvent = framework::MakeGuid("8200151A-734A-40FC-B74A-796F9DE4761F");
inline constexpr GUID IID_IHTMLKeyEvent = framework::MakeGuid("DA0F1F34-CBE3-421E-B004-48875D4C9F40");

class IHTMLMouseEvent : public qv::IObject {
 public:
  virtual uint32_t GetKind() = 0;
  virtual uint32_t GetReserved1() = 0;
  virtual uint32_t GetReserved2() = 0;
  // Owned by the event; null when the text cannot be converted.
  virtual const WCHAR* GetName() = 0;
  virtual const WCHAR* GetId() = 0;

 protected:
  ~IHTMLMouseEvent() = default;
};

class IHTMLKeyEvent : public qv::IObject {
 public:
  virtual bool GetAltKey() = 0;
  virtual bool GetCtrlKey() = 0;
  virtual bool GetExtraFlag() = 0;
  virtual bool GetExtraFlagInverse() = 0;
  virtual bool GetShiftKey() = 0;
  virtual uint32_t GetKeyCode() = 0;

 protected:
  ~IHTMLKeyEvent() = default;
};
