// The migration from the legacy browser extension: reports its stages, looks for profiles that
// keep the legacy extension, asks the policy service to allow the new one and records the end.
#pragma once

#include <windows.h>

#include "UsageStats.h"
#include "qvKeyValueCollection.h"
#include "qvSettingsManager.h"

class CChromeMigrationHelper {
 public:
  CChromeMigrationHelper() = default;
  virtual ~CChromeMigrationHelper() = default;
  CChromeMigrationHelper(const CChromeMigrationHelper&) = delete;
  CChromeMigrationHelper& operator=(const CChromeMigrationHelper&) = delete;

  HRESULT ReportStage(const WCHAR* stage);
  HRESULT FindProfileOfType(qv::IKeyValueCollection** out, uint32_t type);
  bool HasProfile();
  HRESULT RequestPolicyWhitelist();
  HRESULT CreateMigrationKeys();
  HRESULT SetMigrationDone();

 private:
  qv::CObjectPtr<qv::ISettingsManager> m_settings;
  qv::CObjectPtr<qv::ISettingsKey> m_userKey;
  CUsageStatsSubmitter m_stats;
};

// The driver: stage 1, the profile search, the policy request, the keys and the end.
HRESULT RunChromeMigration();
