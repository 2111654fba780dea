// Modules: LoadLibraryExW, GetProcAddress, GetModuleHandleExW, GetModuleFileNameW (loader area).
//
// A module is a shared object; "name.dll" stands for the file "name.so" (the file name is matched
// without regard to case in its folder). An HMODULE is the address where the module's image starts,
// as on Windows, so that an address inside a module leads back to its handle. A module loaded as a
// data file (LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE) runs no code: only its
// resources are mapped, and its handle has the low bit set.
#pragma once

#include <qvplatform/base.h>

#include <string>
#include <vector>

// The generic function type, so that casts to the real signature need no intermediate step.
typedef void(WINAPI* FARPROC)(void);

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_IGNORE_CODE_AUTHZ_LEVEL 0x00000010
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

typedef struct _MODULEINFO {
  LPVOID lpBaseOfDll;
  DWORD SizeOfImage;
  LPVOID EntryPoint;
} MODULEINFO, *LPMODULEINFO;

#define LIST_MODULES_DEFAULT 0x0
#define LIST_MODULES_32BIT 0x01
#define LIST_MODULES_64BIT 0x02
#define LIST_MODULES_ALL 0x03

extern "C" {
QVP_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
QVP_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
QVP_API BOOL WINAPI FreeLibrary(HMODULE module);
// By name only; an ordinal (a value below 0x10000) fails with ERROR_PROC_NOT_FOUND.
QVP_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
QVP_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
QVP_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
QVP_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
QVP_API UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
}

namespace qvp {

struct ModuleEntry {
  HMODULE module;       // start of the image
  SIZE_T size;          // bytes from the start to the end of the last segment
  std::u16string path;  // as GetModuleFileNameW gives it
};

// Every module of the process that runs code, the executable first.
QVP_API std::vector<ModuleEntry> GetLoadedModules();

// The module (not loaded as a data file) whose image holds `address`, or NULL.
QVP_API HMODULE ModuleFromAddress(const void* address);

// The file-system path of the file that the module whose image holds `address` was loaded from
// (for a module loaded from a sealed copy, the file copied); "" when there is none.
QVP_API std::string ModuleFilePathFromAddress(const void* address);

// The file-system path of the file that LoadLibraryExW loads for `fileName` (a path or a bare
// name, "name.dll" standing for "name.so"); "" when there is none.
QVP_API std::string ResolveModuleFilePath(LPCWSTR fileName);

// A module file read once into a sealed copy in memory, so that a check of its bytes and their
// load see the same bytes whatever becomes of the file in between (as a file held open without
// sharing for writing or deletion is on Windows). While it is open, OpenModuleFileForReading of
// its path on the thread that opened it reads the copy. A module loaded from it is the module of
// the file it was copied from: loading that file again, by path or through another copy, adds a
// reference to it.
class QVP_API CModuleFile {
 public:
  CModuleFile() = default;
  ~CModuleFile();
  CModuleFile(const CModuleFile&) = delete;
  CModuleFile& operator=(const CModuleFile&) = delete;

  // Copies the file LoadLibraryExW would load for `fileName`; FALSE with ERROR_MOD_NOT_FOUND when
  // there is none or it cannot be opened, ERROR_NOT_ENOUGH_MEMORY when no copy can be made.
  BOOL Open(LPCWSTR fileName);
  // Loads the open file as LoadLibraryExW loads a module, then closes it; the module stays tied
  // to that file, and GetModuleFileNameW answers the path it was opened by. NULL with the last
  // error as LoadLibraryExW sets it.
  HMODULE Load();
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  // The path the file was opened by, as ResolveModuleFilePath answers it.
  const std::string& GetPath() const { return m_path; }

 private:
  int m_fd = -1;
  std::string m_path;
  unsigned long long m_device = 0, m_inode = 0;  // of the file copied
};

// A new descriptor (close-on-exec) that reads the module file at file-system path `path`: a
// duplicate of the descriptor of the CModuleFile that the calling thread holds open on that path,
// else the file opened anew; -1 (errno set) when it cannot be had. The caller closes it.
QVP_API int OpenModuleFileForReading(const std::string& path);

}  // namespace qvp
