#include "UserSessionChromePlugin.h"

#include "qvTrace.h"

UserSessionChromePlugin::~UserSessionChromePlugin() = default;

qv::Result UserSessionChromePlugin::Initialize() {
  // The UI thread runs the page's DOM listener calls; until that object exists in this process
  // the plug-in cannot be initialised.
  QV_TRACE_ERROR(601, u"user-session plug-in: the UI-thread object is not available");
  return RESULT_NO_UI_THREAD;
}

qv::Result UserSessionChromePlugin::QueryInterface(const GUID& interfaceId, void** out) {
  if (out == nullptr) {
    return qv::Result::InvalidArgument;
  }
  if (interfaceId == qv::PRIMARY_INTERFACE_ID || interfaceId == CLSID_UserSessionChromePlugin) {
    return qv::AnswerInterface(static_cast<IServicePlugin*>(this), out);
  }
  *out = nullptr;
  return qv::Result::NoInterface;
}
