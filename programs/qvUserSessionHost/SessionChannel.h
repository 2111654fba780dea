// The service host's hold on the user's channel: one service host per user, and the channel's name
// announced only once the plug-in really offers it.
//
// The plug-in opens its channel on its start-up thread and tells nobody how that went, so the host
// looks from outside, as a native-messaging host would: it connects to the channel by its name.
// Before the plug-in starts, the host takes a guard channel of its own ("IPCChannel_QVUserSessionHost"
// and the SID): the inter-process library lets one live server hold a name, so a second service
// host of the user is refused there, race-free, and a run folder the library refuses is found
// before anything else is started.
#pragma once

#include <windows.h>

#include "qvIpc.h"
#include "qvObject.h"
#include "qvTrustedModuleLoader.h"
#include "qvWString.h"

class CSessionChannel {
 public:
  enum class Claim { Ok, NoLibrary, NoSid, RunFolderRefused, SecondHost, NameTaken, Failed };

  // Loads the inter-process library, takes the guard and checks that nobody offers the channel yet.
  Claim Take();
  // Polls the channel until it answers (true), `stopEvent` is set or `boundMs` pass (false).
  bool WaitUntilOpen(HANDLE stopEvent, DWORD boundMs);
  // Closes the guard and frees the library once nothing of it is alive.
  void Release();

  // "IPCChannel_NativeHost_QVSvcUserSession" and the user's SID, once Take got that far.
  const qv::WString& Name() const { return m_name; }
  // The failure's result code, for the message.
  HRESULT LastResult() const { return m_lastResult; }

 private:
  qv::CTrustedModuleLoader m_library;
  qv::CObjectPtr<qv::IIpcManager> m_manager;
  qv::CObjectPtr<qv::IIpcServerChannel> m_guard;
  qv::WString m_name;
  HRESULT m_lastResult = S_OK;
};
