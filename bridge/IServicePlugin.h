// The service host's view of the user-session plug-in, which it creates through the module's
// factory by the object id below.
#pragma once

#include <windows.h>

#include "qvObject.h"

// {A3386E26-46D7-44ED-9122-4CA5730E3710}: the object id, also its primary interface id.
inline constexpr GUID CLSID_UserSessionChromePlugin = {
    0xA3386E26, 0x46D7, 0x44ED, {0x91, 0x22, 0x4C, 0xA5, 0x73, 0x0E, 0x37, 0x10}};

class IServicePlugin : public qv::IObject {
 public:
  // Starts the start-up pass on a thread of its own and returns at once.
  virtual HRESULT Start() = 0;
  // Ends everything Start began; always S_OK.
  virtual HRESULT Stop() = 0;
  virtual HRESULT NoOp() = 0;

 protected:
  ~IServicePlugin() = default;
};

