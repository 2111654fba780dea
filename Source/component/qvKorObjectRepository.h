// Where an object id that nobody registered is implemented: object id -> module path, read from
// the product's settings and from the registry below the product silo.
#pragma once

#include <atlstr.h>

#include <map>

#include "qvCriticalSection.h"
#include "qvKorInstanceFactoryImpl.h"
#include "qvTrustedModuleLoader.h"

namespace qv {

class CObjectRepository {
 public:
  CObjectRepository() = default;
  virtual ~CObjectRepository() = default;
  CObjectRepository(const CObjectRepository&) = delete;
  CObjectRepository& operator=(const CObjectRepository&) = delete;

  // A miss reads both sources again, so that modules registered since are seen.
  virtual bool Exists(const GUID& objectId);
  // The module path with its macros expanded; false when the id is unknown, the expansion fails
  // or the result is not a full path (repository paths are never searched for).
  virtual bool GetPath(const GUID& objectId, CStringW& out);

  // Test seam: forgets what was read and the settings library, as at start.
  void ResetForTest();

 private:
  bool Load();
  bool ReadSettings();
  bool ReadRegistry();
  // Under the lock: found in the map, loading first and reloading once on a miss.
  const CStringW* Find(const GUID& objectId);

  std::map<GUID, CStringW, CGuidLess> m_paths;
  bool m_loaded = false;
  CCriticalSection m_lock;
  // Checked once: every miss reads the settings again, and a library loaded per read would pay its
  // whole signature check each time.
  CSettingsManagerLoader m_settings;
};

// The process's repository.
CObjectRepository& GetObjectRepository();

// A drive-letter path, a UNC path or an absolute path of the platform's own form.
bool IsFullPath(const WCHAR* path);

}  // namespace qv
