// Stand-in system libraries opened by name from the system folder.
#include <qvplatform/config.h>
#include <qvplatform/user.h>

#include <dlfcn.h>

#include <string>

namespace qvp {

void* OpenSystemLibrary(LPCWSTR dllName) {
  std::string name;
  for (; dllName != nullptr && *dllName != 0; ++dllName) {
    WCHAR c = *dllName;
    // Plain file names only: the library must come from the system folder itself.
    if (c > 0x7F || c == u'/' || c == u'\\' || c == u':') {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    name.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.resize(name.size() - 4);
  if (name.empty() || name == "." || name == "..") {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string path = GetConfigFolder(ConfigKey::SystemDir) + "/" + name + ".so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return library;
}

void* GetSystemLibraryProc(void* library, const char* name) {
  void* proc = library != nullptr && name != nullptr ? dlsym(library, name) : nullptr;
  if (proc == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

void CloseSystemLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace qvp
