// Hands one command to the product's main user interface of this session: lets it take the
// foreground, waits while it starts, connects to its command channel (retrying) and sends.
#pragma once

#include <windows.h>

#include "qvKeyValueCollection.h"
#include "qvWindowThread.h"

// The hidden window that the stub keeps while it waits; the stub gives up when its thread ends.
class CUIStubWindowThread : public qv::CWindowThread {
 protected:
  void OnDestroy() override;
  BOOL OnQueryEndSession() override;
  void OnEndSession(bool ending, bool shutdown) override;
};

namespace uiSharedStub {

// `stop`, when given, ends every wait at once (the caller is stopping): S_FALSE, nothing sent.
HRESULT ExecuteUICommand(GUID command, qv::IKeyValueCollection* params, HANDLE stop = nullptr);
// The session id of this process, 0 when it cannot be had.
DWORD GetCurrentSessionId();

// Test seam: the waits in milliseconds (0 keeps the normal value): the user interface's start,
// one retry interval while it starts, one retry interval otherwise.
void SetWaitsForTest(DWORD readyWait, DWORD startingInterval, DWORD waitingInterval);

}  // namespace uiSharedStub
