// The exported user-session plug-in: the object the service host starts and stops, which owns the
// channel to the browser extension's native-messaging hosts.
#pragma once

#include "qvHostedObject.h"
#include "qvObject.h"

class UIThreadImpl;

// {A3386E26-46D7-44ED-9122-4CA5730E3710}: the object id, also its primary interface id.
inline constexpr GUID CLSID_UserSessionChromePlugin = {
    0xA3386E26, 0x46D7, 0x44ED, {0x91, 0x22, 0x4C, 0xA5, 0x73, 0x0E, 0x37, 0x10}};

// The service host's view of a plug-in; its start and stop operations come with the extension
// bridge itself.
class IServicePlugin : public qv::IObject {
 protected:
  ~IServicePlugin() = default;
};

class UserSessionChromePlugin : public qv::CHostedObject, public IServicePlugin {
 public:
  // What Initialize answers while the process-wide UI-thread object cannot be had.
  static constexpr qv::Result RESULT_NO_UI_THREAD = static_cast<qv::Result>(0x8001000Eu);

  UserSessionChromePlugin() = default;
  ~UserSessionChromePlugin() override;

  // Takes the process-wide UI-thread object, which starts the UI thread on first use; a UI thread
  // held before is released.
  qv::Result Initialize() override;

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

 private:
  UIThreadImpl* m_uiThread = nullptr;  // one reference, from Initialize to destruction
};
