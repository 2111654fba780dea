// _com_error: the texts of the common HRESULTs.
#include <comdef.h>

#include <cstdio>

namespace {

// Turns an HRESULT into a message text and maps a range of interface-facility HRESULTs to 16-bit
// codes and back. ErrorMessage looks for a fixed text first, then for a code from WCode, and
// finally prints the raw value in hex. The text is built once and kept in the object's own buffer.
constexpr uint32_t kWCodeFirst = 0x80040200u;  // interface facility, code 0x200
constexpr uint32_t kWCodeLast = 0x8004FFFFu;

struct HResultText {
  HRESULT hr;
  const char* text;
};

const HResultText kTexts[] = {
    {S_OK, "The operation completed successfully."},
    {S_FALSE, "Incorrect function."},
    {E_UNEXPECTED, "Catastrophic failure"},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_ACCESSDENIED, "Access is denied."},
    {E_HANDLE, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified."},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "The system cannot find the path specified."},
    {HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), "Not enough memory resources are available to process this command."},
    {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "The data area passed to a system call is too small."},
    {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "Element not found."},
    {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {REGDB_E_CLASSNOTREG, "Class not registered"},
    {CO_E_CLASSSTRING, "Invalid class string"},
};

}  // namespace

// 0x80040205 gives 5. Zero stands both for a value outside the range and for 0x80040200 itself.
WORD _com_error::WCode() const noexcept {
  const uint32_t hr = static_cast<uint32_t>(m_hr);
  return (hr >= kWCodeFirst && hr <= kWCodeLast) ? static_cast<WORD>(hr - kWCodeFirst) : 0;
}

HRESULT _com_error::WCodeToHRESULT(WORD code) noexcept {
  // 0xFDFF is the last code that fits, since 0x80040200 + 0xFDFF = 0x8004FFFF; larger codes are
  // held at that end.
  return static_cast<HRESULT>(code >= 0xFE00 ? kWCodeLast : kWCodeFirst + code);
}

// The returned pointer belongs to this object and must not be freed or used after it is gone.
LPCWSTR _com_error::ErrorMessage() const noexcept {
  if (m_message[0] != 0) return m_message;
  // Has as many elements as m_message, so snprintf cuts long text to fit and the widening loop
  // below cannot overrun.
  char text[sizeof m_message / sizeof m_message[0]];
  const char* found = nullptr;
  for (const auto& entry : kTexts)
    if (entry.hr == m_hr) found = entry.text;
  if (found != nullptr) {
    snprintf(text, sizeof text, "%s", found);
  } else if (WORD code = WCode(); code != 0) {
    snprintf(text, sizeof text, "IDispatch error #%u", static_cast<unsigned>(code));
  } else {
    snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(m_hr));
  }
  size_t i = 0;
  for (; text[i] != 0; ++i) m_message[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
  m_message[i] = 0;
  return m_message;
}
