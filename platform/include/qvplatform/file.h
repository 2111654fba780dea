// Files and path mapping (file area).
//
// Paths keep the Windows grammar inside the code and are mapped onto the file system here:
//   "X:\a\b"       drive X's configured folder (see config.h) followed by a/b; "." and ".." are
//                  resolved inside the drive, so a path never climbs above its drive's folder
//   "\a\b"         rooted on the current drive (the current folder's, C: when it lies on none)
//   "/a/b"         an absolute POSIX path, taken as it is ("\" after the first '/' becomes "/")
//   "a\b"          relative to the current directory
//   "\\?\X:\a"     the same as "X:\a" but read verbatim; the prefix takes a full drive path
//                  only (anything else is ERROR_INVALID_NAME)
// Outside the long-path prefix, the dots and spaces that end a name are dropped, as Windows does
// ("file.txt. " is "file.txt"). Names are found without regard to case (the simple upper-case
// mapping of the Basic Multilingual Plane): the name as written first, else the one entry of its
// folder that matches it; a name that matches two or more entries only by case fails with
// ERROR_FILE_NOT_FOUND. Files and folders are made in the case the caller wrote.
// UNC and device paths ("\\server\share", "\\.\x") name nothing here and fail.
// Paths handed back to the code (temporary folder, module paths) are in drive form when they lie
// inside a drive's folder, otherwise the POSIX path with backslashes after its leading '/'
// ("/tmp\x").
// Files and folders created here are for the user alone (0600, 0700). Share modes are enforced
// between the handles of this process. The temporary folder is "Temp" in the data folder.
#pragma once

#include <qvplatform/base.h>
#include <qvplatform/kernel.h>
#include <qvplatform/kernel.h>

#include <string>

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u

#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_BAD_NETPATH 53L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DIRECTORY 267L

// SECURITY_ATTRIBUTES and OVERLAPPED come from the kernel header.

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

extern "C" {
QVP_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                  LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                  DWORD flagsAndAttributes, HANDLE templateFile);
QVP_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
QVP_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
QVP_API DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
QVP_API BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD moveMethod);
QVP_API BOOL WINAPI SetEndOfFile(HANDLE file);
QVP_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh);
QVP_API BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
QVP_API BOOL WINAPI FlushFileBuffers(HANDLE file);

QVP_API DWORD WINAPI GetFileAttributesW(LPCWSTR fileName);
QVP_API BOOL WINAPI GetFileAttributesExW(LPCWSTR fileName, GET_FILEEX_INFO_LEVELS level, LPVOID info);
QVP_API HANDLE WINAPI FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData);
QVP_API BOOL WINAPI FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
QVP_API BOOL WINAPI FindClose(HANDLE find);

QVP_API BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
QVP_API BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName);
QVP_API BOOL WINAPI DeleteFileW(LPCWSTR fileName);
QVP_API BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
QVP_API BOOL WINAPI MoveFileW(LPCWSTR existingFileName, LPCWSTR newFileName);
QVP_API BOOL WINAPI CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

// The C runtime's access test: mode 0 existence, 2 write, 4 read, 6 both; 0 or -1 with errno.
QVP_API int _waccess(const WCHAR* path, int mode);

QVP_API DWORD WINAPI GetTempPathW(DWORD bufferLength, LPWSTR buffer);
QVP_API UINT WINAPI GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName);
QVP_API DWORD WINAPI GetFullPathNameW(LPCWSTR fileName, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart);
QVP_API DWORD WINAPI GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
}

namespace qvp {

// The file-system path that a Windows path names (see the top of this file), or "" with
// *error set to the Win32 code (ERROR_PATH_NOT_FOUND for an unconfigured drive, ERROR_BAD_NETPATH
// for UNC, ERROR_INVALID_NAME for text that is not valid UTF-16 ...).
QVP_API std::string MapPath(LPCWSTR path, DWORD* error);
// The Windows form of a file-system path (drive form inside a configured drive).
QVP_API std::u16string UnmapPath(const std::string& posixPath);
// The Win32 error code for an errno value of a file operation.
QVP_API DWORD Win32ErrorFromErrno(int error);
// As above for ENOENT: ERROR_PATH_NOT_FOUND when the parent folder of posixPath is missing too.
QVP_API DWORD Win32ErrorForPath(int error, const std::string& posixPath);

}  // namespace qvp
