// Loads a sibling module for a test and creates its objects through its own exports.
#pragma once

#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "qvObject.h"
#include "qvSiblingModule.h"
#include "qvWString.h"

namespace qvtest {

class CSiblingLibrary {
 public:
  using GetFactoryFn = qv::Result (*)(const GUID&, qv::IObject**);
  using GetObjectCountFn = uint32_t (*)();

  // `path` names the built file ("name.so" or "name.dll"), loaded as the module names it:
  // "name.dll". A bare file name is looked for beside the test program.
  explicit CSiblingLibrary(const std::string& path) {
    std::string name = path.substr(0, path.find_last_of('.')) + ".dll";
    qv::WString wide(name.begin(), name.end());
    if (name.find_first_of("/\\") == std::string::npos) wide = ProgramFolder() + wide;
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

  // The folder of the test program, with its separator.
  static qv::WString ProgramFolder() {
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    qv::WString folder(path, length);
    size_t cut = folder.find_last_of(TEXT("\\/"));
    return cut == qv::WString::npos ? qv::WString() : folder.substr(0, cut + 1);
  }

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

// A folder of its own in the temporary folder, open to this user only, removed with everything in it.
class CTempFolder {
 public:
  CTempFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && m_path.empty() && !error; ++attempt) {
      fs::path candidate = base / ("qvsib-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) {
        fs::permissions(candidate, fs::perms::owner_all, error);
        m_path = candidate.string();
      }
    }
  }
  ~CTempFolder() {
    std::error_code error;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, error);
  }
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace qvtest
