// The process's UI thread: it owns a hidden window and a message loop and runs the DOM listener
// calls that JScriptProxy posts to it as WM_DOMLISTENER_CALL. One object per process, made by the
// first GetUIThread and stopped by its last Release.
#pragma once

#include <windows.h>

#include <atomic>

#include "MessageLoop.h"
#include "qvEvent.h"
#include "qvHostedObject.h"
#include "qvThread.h"

class UIThreadImpl : public CMessageFilter, public qv::CThread, public qv::CHostedObject, public qv::IObject {
 public:
  // What Initialize answers when the thread or its window could not be had: a success code, so
  // that the caller keeps the object, which then runs no listener calls.
  static constexpr qv::Result RESULT_NOT_RUNNING = static_cast<qv::Result>(1);

  // Takes WM_DOMLISTENER_CALL: runs the call, or frees it unrun.
  BOOL PreTranslateMessage(MSG* msg) override;

  // Starts the thread and returns when its hidden window exists (its id is then recorded for
  // JScriptProxy) or when it could not be made.
  qv::Result Initialize() override;
  // Stops the thread. On the UI thread itself (a last Release inside a listener) the window goes
  // at once and the thread frees the object when it ends.
  void Uninitialize() override;

  qv::Result QueryInterface(const GUID& interfaceId, void** out) override;
  uint64_t AddRef() override;
  uint64_t Release() override;

  // Test seam: the hidden windows of threads started from now on cannot be created.
  static void FailWindowCreationForTest(bool fail);

  // The window's thread id while the window exists, else 0.
  DWORD GetWindowThreadId() const { return m_windowThreadId.load(std::memory_order_acquire); }

  UIThreadImpl();
  ~UIThreadImpl() override;

  class HiddenWindow;

 protected:
  DWORD Run() override;

 private:
  friend UIThreadImpl* GetUIThread(qv::IModuleLifetimeMgr* host);

  // Frees the records still queued for this thread; it runs no more listener calls.
  static void DiscardQueuedCalls();
  // Records 0 unless another UI thread has recorded its id since.
  void ForgetThreadId();
  BOOL CreateHiddenWindow();

  CMessageLoop m_loop;
  HiddenWindow* m_window = nullptr;  // one reference
  qv::CEvent m_windowReady;          // set when the window exists or cannot be made
  std::atomic<DWORD> m_windowThreadId{0};
  // The object was released on its own thread: the thread deletes it on its way out.
  bool m_freedByThread = false;
};

// The process's UI thread with one reference added; made, started and, with a host, attached to
// it on first use; null when it cannot be made.
UIThreadImpl* GetUIThread(qv::IModuleLifetimeMgr* host);
