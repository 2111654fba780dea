// Whether a tab's toolbar is shown: the user's saved setting "ChromeToolbarVisible", the host's own
// visibility and the flag all toolbar hosts of the process share.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "qvObject.h"
#include "qvSettingsManager.h"
#include "qvWString.h"

class PluginManager;
class IServiceRegistry;

enum ToolbarVisibility : int16_t { ToolbarVisibilityUnknown = -1, ToolbarHidden = 0, ToolbarShown = 1 };

class CToolbarVisibilitySetting {
 public:
  CToolbarVisibilitySetting() = default;
  CToolbarVisibilitySetting(const CToolbarVisibilitySetting&) = delete;
  CToolbarVisibilitySetting& operator=(const CToolbarVisibilitySetting&) = delete;

  // The session and the tab's service registry the setting is read and written through.
  void Attach(PluginManager* manager, IServiceRegistry* registry);
  void Detach();

  // Builds the per-user key path and, while the visibility is unknown, loads it: an absent value
  // takes the default of the toolbar mode and is written back; a failed read hides. E_FAIL
  // without a session or without the user's SID.
  HRESULT LoadVisibilitySetting();
  // 0 read (value set), 1 absent (value 0), negative a failure. Without the runtime service, 0
  // with value untouched.
  HRESULT ReadVisibilitySetting(uint32_t* value);
  // Writes and commits; without the runtime service nothing is written and 0 returned.
  HRESULT SaveVisibilitySetting(uint32_t value);

  int16_t GetVisibility() const { return m_visibility.load(); }
  void SetVisibility(int16_t value) { m_visibility.store(value); }

  static int16_t GetProcessFlag() { return s_processFlag.load(); }
  static void SetProcessFlag(int16_t value) { s_processFlag.store(value); }

 private:
  // The settings key of the key path through the runtime service; S_FALSE without the service.
  HRESULT OpenKey(qv::CObjectPtr<qv::ISettingsKey>& key);

  qv::CObjectPtr<PluginManager> m_manager;
  qv::CObjectPtr<IServiceRegistry> m_registry;
  qv::WString m_keyPath;
  std::atomic<int16_t> m_visibility{ToolbarVisibilityUnknown};
  static std::atomic<int16_t> s_processFlag;
};
