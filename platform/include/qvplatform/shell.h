// Path helpers on the Windows grammar and known folders (file area).
//
// The helpers work on the text alone, as the shell's do: buffers hold MAX_PATH characters unless a
// size is given. Known folders map to configured folders: the per-user ones below QV_DATA_DIR
// ("AppData\Roaming", "AppData\Local", "Documents", "Desktop"), the machine-wide application data
// to "<data>\ProgramData", the program folders below the root, the system folder to QV_SYSTEM_DIR.
// A folder that does not exist yet is created (mode 0700) when it is first asked for; other
// CSIDL values fail with E_INVALIDARG.
#pragma once

#include <qvplatform/base.h>

#define CSIDL_PERSONAL 0x0005
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_PROGRAM_FILES_COMMON 0x002b
#define CSIDL_PROGRAM_FILES_COMMONX86 0x002c
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

typedef int errno_t;

extern "C" {
QVP_API BOOL WINAPI PathAppendW(LPWSTR path, LPCWSTR more);
QVP_API LPWSTR WINAPI PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file);
QVP_API BOOL WINAPI PathCanonicalizeW(LPWSTR dest, LPCWSTR src);
QVP_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR path);
QVP_API BOOL WINAPI PathFileExistsW(LPCWSTR path);
QVP_API BOOL WINAPI PathIsUNCServerW(LPCWSTR path);
QVP_API BOOL WINAPI PathIsUNCW(LPCWSTR path);
QVP_API BOOL WINAPI PathIsRelativeW(LPCWSTR path);
QVP_API LPWSTR WINAPI PathAddBackslashW(LPWSTR path);
QVP_API LPWSTR WINAPI PathRemoveBackslashW(LPWSTR path);
QVP_API LPWSTR WINAPI PathFindFileNameW(LPCWSTR path);
QVP_API LPWSTR WINAPI PathFindExtensionW(LPCWSTR path);

// The C runtime's splitter and joiner: 0, EINVAL (bad arguments) or ERANGE (a part does not fit;
// every part is then emptied).
QVP_API errno_t _wsplitpath_s(const WCHAR* path, WCHAR* drive, size_t driveSize, WCHAR* dir, size_t dirSize,
                              WCHAR* fname, size_t fnameSize, WCHAR* ext, size_t extSize);
QVP_API errno_t _wmakepath_s(WCHAR* path, size_t size, const WCHAR* drive, const WCHAR* dir, const WCHAR* fname,
                             const WCHAR* ext);

QVP_API HRESULT WINAPI SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
QVP_API BOOL WINAPI SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int folder, BOOL create);
}
