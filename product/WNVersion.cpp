/*
 * Reads the product's layout type and build name into process-wide strings and hands out copies.
 * Initialize does the reading under a lock, by way of ReadSupportInfo, which takes the settings
 * manager on a normal boot and a settings file under the user's application data on a clean boot.
 * The getters do not start a read, so they return empty texts until Initialize has run.
 */
#include "WNVersion.h"

#include "qvCreateObjectFromPath.h"
#include "qvExceptionInfo.h"
#include "TLK_ErrorReport.h"
#include "qvKorModuleLifetimeMgrImpl.h"
#include "qvLockGuard.h"
#include "qvPathExpansion.h"
#include "qvSettingsManager.h"
#include "qvTrace.h"
#include "qvTrustedModuleLoader.h"

qv::CCriticalSection WNVersion::s_lock;
std::atomic<bool> WNVersion::s_initialized{false};
CStringW WNVersion::s_layoutType;
CStringW WNVersion::s_buildName;

namespace {

constexpr WCHAR SUPPORT_KEY[] = TEXT("KVB\\Support\\ProductInformation");

// The settings library of a clean boot, checked once and kept until the record is filled: while it
// cannot be filled, every call reads it again.
qv::CSettingsManagerLoader g_cleanBootSettings;

// One string of the key into `out`, the text up to its terminator; false (traced) on failure.
bool ReadString(qv::ISettingsKey* key, const WCHAR* name, CStringW& out) {
  qv::CExceptionInfo info;
  try {
    // `characters` passes the capacity in. The last element is zeroed afterwards, so the text ends
    // within the buffer whatever the call wrote.
    WCHAR buffer[MAX_PATH] = {};
    size_t characters = MAX_PATH;
    qv::Result result = key->GetString(name, buffer, &characters);
    if (qv::Failed(result)) {
      QV_TRACE_ERROR(1, TEXT("%s cannot be read: 0x%08X"), name, static_cast<uint32_t>(result));
      return false;
    }
    buffer[MAX_PATH - 1] = 0;
    out = buffer;
    QV_TRACE_INFO(2, TEXT("%s = %s"), name, out);
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

}  // namespace

// Writes the shared strings without locking, so the caller must hold `s_lock`, as Initialize does.
bool WNVersion::ReadSupportInfo() {
  qv::CObjectPtr<qv::ISettingsManager> settings;
  // Nonzero means that Windows runs in safe mode. Both branches leave `settings` ready for the
  // same key to be opened below.
  if (GetSystemMetrics(SM_CLEANBOOT) != 0) {
    qv::Result result = g_cleanBootSettings.GetSettingsFile(settings.Receive());
    if (qv::Failed(result) || !settings) {
      QV_TRACE_ERROR(10, TEXT("the settings file object cannot be made: 0x%08X"), static_cast<uint32_t>(result));
      tlk::ReportLogicalFailure(static_cast<DWORD>(result));
      return false;
    }
    CStringW file;
    if (!qv::CPathExpansion::ExpandPath(TEXT("%APPDATA%\\KVB\\Support.dat"), file)) {
      QV_TRACE_ERROR(11, TEXT("the support file path cannot be expanded"));
      return false;
    }
    result = settings->OpenFile(file, qv::SETTINGS_STORE_READ, 0);
    if (qv::Failed(result)) {
      QV_TRACE_ERROR(12, TEXT("%s cannot be opened: 0x%08X"), file, static_cast<uint32_t>(result));
      return false;
    }
  } else {
    qv::Result result = qv::CreateSettingsManager(qv::GetModuleLifetimeMgr(), settings.Receive());
    if (qv::Failed(result) || !settings) {
      QV_TRACE_ERROR(13, TEXT("the settings manager cannot be made: 0x%08X"), static_cast<uint32_t>(result));
      tlk::ReportLogicalFailure(static_cast<DWORD>(result));
      return false;
    }
  }
  qv::CObjectPtr<qv::ISettingsKey> key;
  qv::Result result = settings->OpenKey(SUPPORT_KEY, key.Receive());
  if (qv::Failed(result) || !key) {
    QV_TRACE_ERROR(14, TEXT("%s cannot be opened: 0x%08X"), SUPPORT_KEY, static_cast<uint32_t>(result));
    return false;
  }
  // The build name is read only after the layout type succeeded, and a failed read leaves its
  // string as it was.
  return ReadString(key, TEXT("LayoutType"), s_layoutType) && ReadString(key, TEXT("BuildName"), s_buildName);
}

void WNVersion::Initialize() {
  if (s_initialized.load(std::memory_order_acquire)) return;
  qv::CLockGuard guard(s_lock);
  // Another thread may have finished while this one waited for the lock; the second look avoids a
  // repeated read.
  if (s_initialized.load(std::memory_order_acquire)) return;
  if (!ReadSupportInfo()) QV_TRACE_ERROR(20, TEXT("the support information is incomplete"));
  CStringW folder;
  // The expanded folders are not used here; only success counts. One failure returns with the flag
  // unset, so the next call starts over.
  for (const WCHAR* macro : {TEXT("%BRANDINGDIR%"), TEXT("%INSTALLDIR%"), TEXT("%MUIDIR%")}) {
    if (!qv::CPathExpansion::ExpandPath(macro, folder)) {
      QV_TRACE_ERROR(21, TEXT("%s cannot be expanded"), macro);
      return;
    }
  }
  // Set after the strings are written, because a thread that sees the flag returns without taking
  // the lock.
  s_initialized.exchange(true, std::memory_order_acq_rel);
  // Nothing is read again: the library can go.
  g_cleanBootSettings.Free();
}

CStringW WNVersion::GetLayoutType() {
  // The guard lives until the returned copy is made, so no writer can change the string meanwhile.
  qv::CLockGuard guard(s_lock);
  return s_layoutType;
}

CStringW WNVersion::GetBuildName() {
  qv::CLockGuard guard(s_lock);
  return s_buildName;
}

// Returns to the state before the first Initialize, so that the next call reads afresh.
void WNVersion::ResetForTest() {
  qv::CLockGuard guard(s_lock);
  s_layoutType.Empty();
  s_buildName.Empty();
  g_cleanBootSettings.Free();
  s_initialized.store(false, std::memory_order_release);
}
