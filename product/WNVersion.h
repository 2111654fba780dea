// The process-wide record of the installed product's support facts, filled once per process.
#pragma once

#include <windows.h>
#include <atlstr.h>

#include <atomic>

#include "qvCriticalSection.h"

class WNVersion {
 public:
  // Fills the record on the first call that gets through every step; safe from any thread.
  static void Initialize();
  // Copies taken under the lock: a repeated Initialize (after an early stop) rewrites them.
  static CStringW GetLayoutType();
  static CStringW GetBuildName();
  static bool IsInitialized() { return s_initialized.load(std::memory_order_acquire); }

  // Test seam: back to the state at load.
  static void ResetForTest();

 private:
  static bool ReadSupportInfo();

  static qv::CCriticalSection s_lock;
  static std::atomic<bool> s_initialized;
  static CStringW s_layoutType;
  static CStringW s_buildName;
};
