#include "UserSessionChromePlugin.h"

#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvTrace.h"
#include "ui/UIThreadImpl.h"

UserSessionChromePlugin::~UserSessionChromePlugin() {
  if (m_uiThread != nullptr) m_uiThread->Release();
}

qv::Result UserSessionChromePlugin::Initialize() {
  // The UI thread runs the page's DOM listener calls.
  UIThreadImpl* previous = m_uiThread;
  m_uiThread = GetUIThread(qv::GetModuleLifetimeMgr());
  if (previous != nullptr) previous->Release();
  if (m_uiThread == nullptr) {
    QV_TRACE_ERROR(601, u"user-session plug-in: the UI-thread object is not available");
    return RESULT_NO_UI_THREAD;
  }
  return qv::Result::Ok;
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
