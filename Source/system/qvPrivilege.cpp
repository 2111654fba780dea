// Privileges, tokens and the user SID.
#include "qvPrivilege.h"

#include <sddl.h>

#include "qvExceptionInfo.h"
#include "qvMemory.h"
#include "qvStringConvert.h"

namespace qv {
namespace {

// Switches the debug privilege on in a thread's or process's token, puts the earlier state back
// later, and turns a token's user SID into text. Each enabling call first undoes what the object
// changed before, then opens a token, hands it to m_token and lets EnableDebugPrivilege note the
// old state in m_previous. Restore, which the destructor also runs, applies that note to the token
// still held. The SID functions share no state with the class; they pick a token and pass it to
// GetTokenUserSidString.
constexpr DWORD kTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;

// TOKEN_PRIVILEGES already has room for one entry, so the buffer is one entry larger than needed:
// one entry gets 16 + 12 = 28 bytes where 16 would do. PrivilegeCount holds the true number, so
// the spare room is not read as a privilege.
std::vector<BYTE> MakePrivileges(const std::vector<LUID_AND_ATTRIBUTES>& entries) {
  std::vector<BYTE> buffer(sizeof(TOKEN_PRIVILEGES) + entries.size() * sizeof(LUID_AND_ATTRIBUTES));
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer.data());
  privileges->PrivilegeCount = static_cast<DWORD>(entries.size());
  std::copy(entries.begin(), entries.end(), privileges->Privileges);
  return buffer;
}

}  // namespace

CPrivilege::~CPrivilege() { Restore(); }

bool CPrivilege::EnableForThread(HANDLE thread) {
  if (thread == nullptr || thread == INVALID_HANDLE_VALUE) {
    QV_TRACE_ERROR(1, TEXT("no thread to enable the debug privilege for"));
    return false;
  }
  // This has to come before Attach: the noted state belongs to the token held now, not to the one
  // about to be opened.
  Restore();
  HANDLE token = nullptr;
  // TRUE checks the access against the process's own identity, so an impersonated user with few
  // rights does not make the open fail.
  if (OpenThreadToken(thread, kTokenAccess, TRUE, &token)) {
    m_token.Attach(token);
    return EnableDebugPrivilege();
  }
  // Kept at once, because later calls may overwrite the thread's last error and both the test and
  // the trace need it.
  DWORD error = GetLastError();
  if (error == ERROR_NO_TOKEN) {
    QV_TRACE_WARNING(2, TEXT("the thread does not impersonate; the process token is used"));
    return EnableForProcess(GetCurrentProcess());
  }
  QV_TRACE_ERROR(3, TEXT("OpenThreadToken failed: %u"), error);
  return false;
}

bool CPrivilege::EnableForProcess(HANDLE process) {
  if (process == nullptr) {
    QV_TRACE_ERROR(4, TEXT("no process to enable the debug privilege for"));
    return false;
  }
  Restore();
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, kTokenAccess, &token)) {
    QV_TRACE_ERROR(5, TEXT("OpenProcessToken failed: %u"), GetLastError());
    return false;
  }
  m_token.Attach(token);
  return EnableDebugPrivilege();
}

bool CPrivilege::EnableDebugPrivilege() {
  CExceptionInfo info;
  try {
    LUID luid{};
    if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &luid)) {
      QV_TRACE_ERROR(6, TEXT("LookupPrivilegeValueW failed: %u"), GetLastError());
      return false;
    }
    std::vector<BYTE> request = MakePrivileges({LUID_AND_ATTRIBUTES{luid, SE_PRIVILEGE_ENABLED}});
    // One privilege is asked for, so at most one old entry comes back and the request's size is
    // enough.
    std::vector<BYTE> previous(request.size());
    DWORD length = 0;
    if (!AdjustTokenPrivileges(m_token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(request.data()),
                               static_cast<DWORD>(previous.size()),
                               reinterpret_cast<TOKEN_PRIVILEGES*>(previous.data()), &length)) {
      QV_TRACE_ERROR(7, TEXT("AdjustTokenPrivileges failed: %u"), GetLastError());
      return false;
    }
    // The call above succeeds even when the token lacks the privilege; only the last error tells,
    // so it must be read before any other call.
    if (GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
      QV_TRACE_ERROR(8, TEXT("the token does not hold %s"), SE_DEBUG_NAME);
      return false;
    }
    const auto* old = reinterpret_cast<const TOKEN_PRIVILEGES*>(previous.data());
    // Windows reports just the privileges it really changed. If the debug privilege was on
    // already, the count is 0, m_previous ends up empty and Restore leaves the privilege on.
    m_previous.assign(old->Privileges, old->Privileges + old->PrivilegeCount);
    return true;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return false;
}

void CPrivilege::Restore() {
  if (m_previous.empty()) return;
  CExceptionInfo info;
  try {
    std::vector<BYTE> state = MakePrivileges(m_previous);
    if (!AdjustTokenPrivileges(m_token, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(state.data()), 0, nullptr, nullptr))
      QV_TRACE_ERROR(9, TEXT("restoring the token's privileges failed: %u"), GetLastError());
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) QV_TRACE_EXCEPTION(info);
}

bool GetTokenUserSidString(HANDLE token, CStringW& out) {
  DWORD size = 0;
  // This call is meant to fail and only to fill in size. If it fails for another reason, size
  // stays 0 and no buffer is allocated.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  CMemory buffer;
  void* data = size ? buffer.Allocate(size) : nullptr;
  if (data == nullptr) {
    QV_TRACE_ERROR(11, TEXT("no buffer for the token's user (%u bytes)"), size);
    return false;
  }
  PSID sid = nullptr;
  // The SID lies inside buffer, so buffer has to live until the text has been made from it.
  if (GetTokenInformation(token, TokenUser, data, size, &size)) sid = static_cast<TOKEN_USER*>(data)->User.Sid;
  if (!IsValidSid(sid)) {
    QV_TRACE_ERROR(12, TEXT("the token's user SID is not valid: %u"), GetLastError());
    return false;
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    QV_TRACE_ERROR(13, TEXT("ConvertSidToStringSidW failed: %u"), GetLastError());
    return false;
  }
  bool copied = CStringConvert::Copy(text, out);
  // The system allocated the text; it is freed before the copy's result is looked at, so both
  // outcomes release it.
  LocalFree(text);
  if (!copied) QV_TRACE_ERROR(14, TEXT("the SID text could not be copied"));
  return copied;
}

bool GetProcessUserSidString(CStringW& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    QV_TRACE_ERROR(10, TEXT("OpenProcessToken failed: %u"), GetLastError());
    return false;
  }
  CHandle holder(token);
  return GetTokenUserSidString(token, out);
}

bool GetThreadUserSidString(CStringW& out) {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    // Only a thread without a token falls back to the process. Any other error fails, so that the
    // process user is not reported in place of the impersonated one.
    if (GetLastError() != ERROR_NO_TOKEN) {
      QV_TRACE_ERROR(15, TEXT("OpenThreadToken failed: %u"), GetLastError());
      return false;
    }
    return GetProcessUserSidString(out);
  }
  CHandle holder(token);
  return GetTokenUserSidString(token, out);
}

}  // namespace qv
