// The COM error object _com_error and _com_issue_error.
#pragma once

#include <windows.h>

class QVP_API _com_error {
 public:
  explicit _com_error(HRESULT hr) noexcept : m_hr(hr) {}
  _com_error(const _com_error& other) noexcept : m_hr(other.m_hr) {}
  _com_error& operator=(const _com_error& other) noexcept {
    m_hr = other.m_hr;
    m_message[0] = 0;
    return *this;
  }
  virtual ~_com_error() = default;

  HRESULT Error() const noexcept { return m_hr; }
  // The interface-defined code of the HRESULT (0 when it is not one).
  WORD WCode() const noexcept;
  // The system's text for the HRESULT, or "Unknown error 0x%08X"; valid while this object lives.
  LPCWSTR ErrorMessage() const noexcept;

  static HRESULT WCodeToHRESULT(WORD code) noexcept;

 private:
  HRESULT m_hr;
  mutable WCHAR m_message[80] = {0};
};

[[noreturn]] inline void _com_issue_error(HRESULT hr) { throw _com_error(hr); }
