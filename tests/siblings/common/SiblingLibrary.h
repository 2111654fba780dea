// Loads a sibling module for a test and creates its objects through its own exports.
#pragma once

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "qvObject.h"
#include "qvSiblingModule.h"
#include "qvWString.h"

namespace qvtest {

class CSiblingLibrary {
 public:
  using GetFactoryFn = qv::Result (*)(const GUID&, qv::IObject**);
  using GetObjectCountFn = uint32_t (*)();

  // `path` names the file "name.so" as the module names it: "name.dll".
  explicit CSiblingLibrary(const std::string& path) {
    std::string name = path.substr(0, path.size() - 3) + ".dll";
    qv::WString wide(name.begin(), name.end());
    m_module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (m_module != nullptr) {
      m_getFactory = reinterpret_cast<GetFactoryFn>(GetProcAddress(m_module, "GetFactory"));
      m_getObjectCount = reinterpret_cast<GetObjectCountFn>(GetProcAddress(m_module, "GetObjectCount"));
    }
  }
  ~CSiblingLibrary() {
    if (m_module != nullptr) FreeLibrary(m_module);
  }
  CSiblingLibrary(const CSiblingLibrary&) = delete;
  CSiblingLibrary& operator=(const CSiblingLibrary&) = delete;

  bool IsLoaded() const { return m_getFactory != nullptr && m_getObjectCount != nullptr; }
  HMODULE Module() const { return m_module; }
  // An address inside the module's code.
  void* CodeAddress() const { return reinterpret_cast<void*>(m_getObjectCount); }
  qv::Result GetFactory(const GUID& objectId, qv::IObject** out) const { return m_getFactory(objectId, out); }
  uint32_t GetObjectCount() const { return m_getObjectCount(); }

  // GetFactory, then the factory's CreateInstance (the factory is released again).
  template <class T>
  qv::Result Create(const GUID& objectId, const GUID& interfaceId, qv::CObjectPtr<T>& out) const {
    qv::IObject* factory = nullptr;
    qv::Result result = m_getFactory(objectId, &factory);
    if (qv::Failed(result)) return result;
    result = static_cast<qv::IObjectFactory*>(factory)->CreateInstance(interfaceId, out.ReceiveVoid());
    factory->Release();
    return result;
  }

 private:
  HMODULE m_module = nullptr;
  GetFactoryFn m_getFactory = nullptr;
  GetObjectCountFn m_getObjectCount = nullptr;
};

// A folder of its own below /tmp, removed with everything in it.
class CTempFolder {
 public:
  CTempFolder() {
    char pattern[] = "/tmp/qvsib-XXXXXX";
    const char* made = mkdtemp(pattern);
    m_path = made != nullptr ? made : "";
  }
  ~CTempFolder() {
    if (!m_path.empty()) {
      std::string command = "rm -rf '" + m_path + "'";
      (void)!system(command.c_str());
    }
  }
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace qvtest
