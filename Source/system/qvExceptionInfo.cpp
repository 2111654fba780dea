/*
 * Fills and traces the record that the catch clauses pass in. Begin sets the kind and type name,
 * the function called by the clause adds the message, and Finish adds file and line and writes the
 * trace. This runs inside a catch handler, so a CAtlException from building a string is swallowed
 * here and costs just the text.
 */
#include "qvExceptionInfo.h"

namespace qv {

void CExceptionInfo::SetMessage(const WCHAR* message) {
  try {
    m_message = message ? message : TEXT("");
  } catch (const CAtlException&) {
  }
}

void CExceptionInfo::SetMessageA(const char* message) {
  try {
    m_message = message ? CStringW(message) : CStringW();
  } catch (const CAtlException&) {
  }
}

const WCHAR* CExceptionInfo::Format() {
  try {
    m_formatted.Empty();
    // m_thirdText is normally null, which the Microsoft runtime prints as (null).
    m_formatted.Format(TEXT("%s, %s, %s, %s(%ld)"), m_typeName, m_message.GetString(), m_thirdText, m_file,
                       static_cast<LONG>(m_line));
  } catch (const CAtlException&) {
    m_formatted.Empty();
  }
  // Points into m_formatted, so it is valid until the next Format call or the end of the record.
  return m_formatted.GetString();
}

void TraceCaughtException(const WCHAR* typeName, const WCHAR* message) {
  QV_TRACE_ERROR(2, TEXT("exception caught: %s: %s"), typeName, message);
}

void TraceAssertFailure(const WCHAR* file, uint32_t line, const WCHAR* checkText) {
  QV_TRACE_ERROR(3, TEXT("check failed at %s(%u): %s"), file, line, checkText);
}

namespace detail {
namespace {

void Finish(CExceptionInfo& info, const WCHAR* file, uint32_t line) {
  info.SetFile(file);
  info.SetLine(line);
  TraceCaughtException(info.GetTypeName(), info.GetMessage());
}

void Begin(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName) {
  // IsSet tests the kind, so the guarded method notices the exception even if its message could
  // not be stored.
  info.SetKind(static_cast<uint32_t>(kind));
  info.SetTypeName(typeName);
}

// The message of a formatted value is set only when the formatting succeeds.
template <typename... Args>
void SetFormattedMessage(CExceptionInfo& info, const WCHAR* format, Args... args) {
  try {
    CStringW text;
    text.Format(format, args...);
    info.SetMessage(text.GetString());
  } catch (const CAtlException&) {
  }
}

}  // namespace

void Caught(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, const char* narrowMessage,
            const WCHAR* file, uint32_t line) {
  Begin(info, kind, typeName);
  info.SetMessageA(narrowMessage);
  Finish(info, file, line);
}

void CaughtWide(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, const WCHAR* message,
                const WCHAR* file, uint32_t line) {
  Begin(info, kind, typeName);
  info.SetMessage(message);
  Finish(info, file, line);
}

void CaughtAtl(CExceptionInfo& info, const CAtlException& e, const WCHAR* file, uint32_t line) {
  Begin(info, ExceptionKind::AtlException, TEXT("CAtlException"));
  // The exception converts to its HRESULT; E_OUTOFMEMORY, for example, gives 0x8007000E.
  SetFormattedMessage(info, TEXT("0x%08X"), static_cast<unsigned>(static_cast<HRESULT>(e)));
  Finish(info, file, line);
}

void CaughtCom(CExceptionInfo& info, const _com_error& e, const WCHAR* file, uint32_t line) {
  Begin(info, ExceptionKind::ComError, TEXT("_com_error"));
  info.SetMessage(e.ErrorMessage());
  Finish(info, file, line);
}

void CaughtScalar(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, long long value, const WCHAR* file,
                  uint32_t line) {
  Begin(info, kind, typeName);
  switch (kind) {
    case ExceptionKind::Char:
      // The value arrives sign-extended, so a char of -28 is turned back into 228 before it is
      // printed as a character.
      SetFormattedMessage(info, TEXT("%c"), static_cast<int>(static_cast<unsigned char>(value)));
      break;
    case ExceptionKind::Short:
    case ExceptionKind::Int: SetFormattedMessage(info, TEXT("%d"), static_cast<int>(value)); break;
    // The value was widened to long long for the call, so the 64-bit format matches the argument.
    case ExceptionKind::Long: SetFormattedMessage(info, TEXT("%I64d"), value); break;
    case ExceptionKind::UnsignedLong:
      SetFormattedMessage(info, TEXT("%I64u"), static_cast<unsigned long long>(value));
      break;
    // Takes the unsigned char, unsigned short and unsigned int kinds, whose values fit in
    // unsigned.
    default: SetFormattedMessage(info, TEXT("%u"), static_cast<unsigned>(value)); break;
  }
  Finish(info, file, line);
}

}  // namespace detail
}  // namespace qv
