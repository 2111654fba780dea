// The id of the process's UI thread, which runs DOM listener calls. The UI thread records it when
// its hidden window exists; it stays 0 until then.
#pragma once

#include <windows.h>

void RecordUIThreadId(DWORD threadId);
DWORD GetRecordedUIThreadId();
