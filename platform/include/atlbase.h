// The class library's module object, as far as resources go: the list of extra resource modules
// that resource lookups walk before the module's own. Header-only and hidden, so that every module
// that includes it keeps its own list under its own lock.
#pragma once

#include <windows.h>
#include <qvplatform/base.h>

#include <mutex>
#include <vector>

// An address inside the including module, to find that module by.
QVP_HIDDEN inline const char g_atlModuleAnchor = 0;

class CAtlBaseModule {
 public:
  CAtlBaseModule() = default;
  CAtlBaseModule(const CAtlBaseModule&) = delete;
  CAtlBaseModule& operator=(const CAtlBaseModule&) = delete;

  // False for a null module or when the list cannot grow.
  bool AddResourceInstance(HINSTANCE instance) {
    if (instance == nullptr) {
      return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    try {
      m_instances.push_back(instance);
    } catch (...) {
      return false;
    }
    return true;
  }

  // Removes the first entry of the module; false when it is not listed.
  bool RemoveResourceInstance(HINSTANCE instance) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_instances.begin(); it != m_instances.end(); ++it) {
      if (*it == instance) {
        m_instances.erase(it);
        return true;
      }
    }
    return false;
  }

  // The i-th added module below the count, the module's own resource module at the count, null
  // beyond.
  HINSTANCE GetHInstanceAt(int i) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (i < 0) {
      return nullptr;
    }
    const size_t index = static_cast<size_t>(i);
    if (index < m_instances.size()) {
      return m_instances[index];
    }
    return index == m_instances.size() ? GetResourceInstance() : nullptr;
  }

  // The module this object lives in.
  HINSTANCE GetResourceInstance() {
    HMODULE own = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&g_atlModuleAnchor), &own);
    return own;
  }

 private:
  std::mutex m_lock;
  std::vector<HINSTANCE> m_instances;
};

QVP_HIDDEN inline CAtlBaseModule _AtlBaseModule;
