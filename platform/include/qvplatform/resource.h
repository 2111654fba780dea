// Embedded resources, version information and the Windows version (loader area).
//
// Resources are embedded into a module at build time (qv_embed_resources in cmake/QvResources.cmake).
// Resource functions read a loaded module; the version-information functions read a module's file
// whether it is loaded or not. The Windows version answered by RtlGetVersion ("ntdll.dll") and
// VerifyVersionInfoW comes from QV_WINDOWS_VERSION ("major.minor.build[.servicepack][ server]"),
// Windows 10.0 workstation by default, or from qvp::SetWindowsVersion.
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/locale.h>

// Reaches data embedded in modules, reads version blocks from files and compares Windows versions.
// A resource goes through a chain: a find call gives an HRSRC, LoadResource turns it into a handle
// and LockResource into a pointer, while SizeofResource takes the HRSRC for the length. Version
// data needs its size first, then a caller's buffer of that size, which VerQueryValueW searches.
// Names and types may be 16-bit numbers carried in a pointer, which this macro detects by the bits
// above the low sixteen being zero.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// The cast to WORD keeps only the low sixteen bits, so 0x10001 becomes resource 1. The result is a
// number in pointer form and must not be dereferenced.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
// String tables are stored in blocks of sixteen: string 100 is entry 4 of the block named 7 (100 /
// 16 + 1).
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_FONTDIR MAKEINTRESOURCEW(7)
#define RT_FONT MAKEINTRESOURCEW(8)
#define RT_ACCELERATOR MAKEINTRESOURCEW(9)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEW(11)
#define RT_GROUP_CURSOR MAKEINTRESOURCEW(12)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_DLGINCLUDE MAKEINTRESOURCEW(17)
#define RT_PLUGPLAY MAKEINTRESOURCEW(19)
#define RT_VXD MAKEINTRESOURCEW(20)
#define RT_ANICURSOR MAKEINTRESOURCEW(21)
#define RT_ANIICON MAKEINTRESOURCEW(22)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)
#define VS_VERSION_INFO 1

// MAKELANGID and the LANG_/SUBLANG_ values come from the locale header.

#define ERROR_RESOURCE_ENUM_USER_STOP 15106L

// Returning FALSE stops the enumeration. The type, like the name in the next callback, can be a
// number, so test it with IS_INTRESOURCE before reading it as text.
typedef BOOL(CALLBACK* ENUMRESTYPEPROCW)(HMODULE module, LPWSTR type, LONG_PTR param);
typedef BOOL(CALLBACK* ENUMRESNAMEPROCW)(HMODULE module, LPCWSTR type, LPWSTR name, LONG_PTR param);

// Version information.
#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VS_FF_DEBUG 0x00000001L
#define VS_FF_PRERELEASE 0x00000002L
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L

typedef struct tagVS_FIXEDFILEINFO {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  // Says which bits of dwFileFlags are meaningful; apply it before testing a flag.
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The Windows version.
typedef LONG NTSTATUS;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
// Negative as a signed LONG, so a test for status >= 0 tells success from this failure.
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)

// Begins with the same fields as OSVERSIONINFOW, so a callee can tell the two apart only by
// dwOSVersionInfoSize, which the caller sets first: 284 bytes here, 276 for the shorter form.
typedef struct _OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

typedef struct _OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003

// One bit for each field, so several can be joined into a type mask. The comparison codes further
// down are plain numbers from 1 to 7 and are chosen one at a time.
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// Assigns the result back to mask, which must be a variable that starts at zero; it is evaluated
// twice.
#define VER_SET_CONDITION(mask, type, condition) ((mask) = VerSetConditionMask((mask), (type), (condition)))

extern "C" {
QVP_API HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// Takes the type before the name, the reverse of FindResourceW. Both are LPCWSTR, so swapped
// arguments still compile.
QVP_API HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
QVP_API HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
QVP_API LPVOID WINAPI LockResource(HGLOBAL data);
QVP_API DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
QVP_API BOOL WINAPI FreeResource(HGLOBAL data);
QVP_API int WINAPI LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);
QVP_API BOOL WINAPI EnumResourceTypesW(HMODULE module, ENUMRESTYPEPROCW proc, LONG_PTR param);
QVP_API BOOL WINAPI EnumResourceNamesW(HMODULE module, LPCWSTR type, ENUMRESNAMEPROCW proc, LONG_PTR param);

QVP_API DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
QVP_API BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);
// The returned pointer leads into block, so the block must outlive its use. The length is in bytes
// for the fixed information but in characters for a string value.
QVP_API BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

// typeMask picks the fields of info to compare, and conditionMask needs a condition set for each
// of them.
QVP_API BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);
QVP_API ULONGLONG WINAPI VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
}

namespace qvp {

// The version that RtlGetVersion and VerifyVersionInfoW answer (test seam; process-wide).
QVP_API void SetWindowsVersion(DWORD major, DWORD minor, DWORD build, WORD servicePackMajor, BYTE productType);
QVP_API void GetWindowsVersion(RTL_OSVERSIONINFOEXW* info);

}  // namespace qvp
