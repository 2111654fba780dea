// Tokens, SIDs and privileges (security area).
//
// The process has one token: its user's SID is "S-1-22-1-<uid>" (the form Unix users take in
// Windows networks). A thread that impersonates nobody has no token: OpenThreadToken answers
// ERROR_NO_TOKEN; one that impersonates (a test seam) has a token of that user until RevertToSelf.
// Privileges are known by name and granted and restored without effect; the token reports them
// as it was told, so a later adjustment gives the previous state back.
#pragma once

#include <qvplatform/base.h>

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_READ 0x00020008u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u
#define SE_PRIVILEGE_USED_FOR_ACCESS 0x80000000u

#define SE_DEBUG_NAME TEXT("SeDebugPrivilege")
#define SE_SHUTDOWN_NAME TEXT("SeShutdownPrivilege")
#define SE_BACKUP_NAME TEXT("SeBackupPrivilege")
#define SE_RESTORE_NAME TEXT("SeRestorePrivilege")
#define SE_CHANGE_NOTIFY_NAME TEXT("SeChangeNotifyPrivilege")

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef void* PSID;

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[ANYSIZE_ARRAY];
} SID;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[ANYSIZE_ARRAY];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups,
  TokenPrivileges,
  TokenOwner,
  TokenPrimaryGroup,
  TokenDefaultDacl,
  TokenSource,
  TokenType,
  TokenImpersonationLevel,
  TokenStatistics,
} TOKEN_INFORMATION_CLASS;

// File security as Windows reports it. A file's owner is "S-1-22-1-<uid>", its group
// "S-1-22-2-<gid>"; its discretionary ACL has one allowing entry each for the owner, the group and
// Everyone ("S-1-1-0"), made from the file's permission bits (entries without rights are left out).
typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u

typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 } SE_OBJECT_TYPE;

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define ACL_REVISION 2

typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef void* PSECURITY_DESCRIPTOR;

#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u

extern "C" {
// The owner, group and DACL point into *securityDescriptor, which the caller frees with LocalFree.
// Returns a Win32 error code.
QVP_API DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                                           SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group, PACL* dacl,
                                           PACL* sacl, PSECURITY_DESCRIPTOR* securityDescriptor);
QVP_API BOOL WINAPI GetAce(PACL acl, DWORD aceIndex, LPVOID* ace);
QVP_API BOOL WINAPI EqualSid(PSID sid1, PSID sid2);
QVP_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
QVP_API BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);
QVP_API BOOL WINAPI RevertToSelf(void);
QVP_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                                        PDWORD returnLength);
QVP_API BOOL WINAPI LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
QVP_API BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                                          PTOKEN_PRIVILEGES previousState, PDWORD returnLength);
QVP_API BOOL WINAPI IsValidSid(PSID sid);
QVP_API DWORD WINAPI GetLengthSid(PSID sid);
// The text is allocated with LocalAlloc; the caller frees it with LocalFree.
QVP_API BOOL WINAPI ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);

QVP_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
// NULL on success; the memory itself when it could not be freed.
QVP_API HLOCAL WINAPI LocalFree(HLOCAL memory);
}

namespace qvp {

// Test seam: takes a privilege away from the process token (or gives it back); adjusting a
// privilege the token does not hold succeeds with ERROR_NOT_ALL_ASSIGNED and changes nothing.
QVP_API void SetPrivilegeHeld(LPCWSTR name, bool held);

// Test seam: the calling thread impersonates the user of `uid` (its thread token names that user)
// until RevertToSelf.
QVP_API void ImpersonateUserForTest(DWORD uid);

// Test seam: GetTokenInformation(TokenUser) fails with ERROR_ACCESS_DENIED while set.
QVP_API void SetTokenUserUnreadableForTest(bool unreadable);

}  // namespace qvp
