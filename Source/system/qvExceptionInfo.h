// The record that catch blocks fill, and the catch lists that methods guard their bodies with.
//
//   qv::CExceptionInfo info;
//   try {
//     ...
//   }
//   QV_CATCH_COMMON(info)
//   if (info.IsSet()) {
//     QV_TRACE_EXCEPTION(info);
//     return E_FAIL;
//   }
//
// An exception of a type the chosen list does not name passes on to the caller.
#pragma once

#include <atlstr.h>
#include <comdef.h>

#include <cstdint>
#include <exception>
#include <new>
#include <typeinfo>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "qvTrace.h"

namespace qv {

// Says which catch clause filled a record. None has to stay 0, because a new record starts with
// that value and IsSet tests for anything else. The values between Unknown and StdException are
// not assigned here.
enum class ExceptionKind : uint32_t {
  None = 0,
  Unknown = 1,
  StdException = 15,
  BadException = 16,
  BadCast = 17,
  BadTypeid = 18,
  BadAlloc = 19,
  ComError = 20,
  AtlException = 21,
  Char = 22,
  UnsignedChar = 23,
  Short = 24,
  UnsignedShort = 25,
  Int = 26,
  UnsignedInt = 27,
  Long = 28,
  UnsignedLong = 29,
  NarrowText = 30,
  WideText = 31,
};

// Carries what is known of a caught exception out of its handler. It is declared before the try
// block, so the code after the handlers can test IsSet, trace the record and choose a return
// value. A record used for a second try block would still be set from the first, so give each
// block its own.
class CExceptionInfo {
 public:
  CExceptionInfo() = default;
  virtual ~CExceptionInfo() = default;

  void SetKind(uint32_t kind) { m_kind = kind; }
  // Keeps the pointer and not a copy, as SetFile does too, so the text has to outlive the record.
  // The macros pass string literals, which do.
  void SetTypeName(const WCHAR* typeName) { m_typeName = typeName; }
  void SetFile(const WCHAR* file) { m_file = file; }
  void SetLine(uint32_t line) { m_line = line; }
  // Both copy the text; when copying fails the message stays as it was.
  void SetMessage(const WCHAR* message);
  void SetMessageA(const char* message);

  uint32_t GetKind() const { return m_kind; }
  const WCHAR* GetTypeName() const { return m_typeName; }
  // The Windows headers define GetMessage as a macro, so this member is really compiled under
  // another name; a user has to see the same macro. The pointer is valid until the message is set
  // again.
  const WCHAR* GetMessage() const { return m_message.GetString(); }
  const WCHAR* GetFile() const { return m_file; }
  uint32_t GetLine() const { return m_line; }
  bool IsSet() const { return m_kind != 0; }

  // "type, message, third text, file(line)"; empty when formatting fails.
  const WCHAR* Format();

 private:
  uint32_t m_kind = 0;
  const WCHAR* m_thirdText = nullptr;  // no catch of this system sets it
  const WCHAR* m_file = nullptr;
  uint32_t m_line = 0;
  const WCHAR* m_typeName = nullptr;
  CStringW m_message;
  // A member rather than a local of Format, because Format returns a pointer into it.
  CStringW m_formatted;
};

// Error-level traces of a caught exception and of a failed internal check.
void TraceCaughtException(const WCHAR* typeName, const WCHAR* message);
// Writes a trace and returns; the caller still has to deal with the failed check itself.
void TraceAssertFailure(const WCHAR* file, uint32_t line, const WCHAR* checkText);

namespace detail {
// Fill the record in the fixed order (kind, type name, message, file, line) and trace it.
void Caught(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, const char* narrowMessage,
            const WCHAR* file, uint32_t line);
// For messages that are wide already: thrown wide texts and the fixed text of the catch-all.
void CaughtWide(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, const WCHAR* message,
                const WCHAR* file, uint32_t line);
// This exception carries an HRESULT and no text, so the code in hexadecimal becomes the message.
void CaughtAtl(CExceptionInfo& info, const CAtlException& e, const WCHAR* file, uint32_t line);
void CaughtCom(CExceptionInfo& info, const _com_error& e, const WCHAR* file, uint32_t line);
// Thrown scalars: the message is the value formatted for its kind, set only when formatting succeeds.
void CaughtScalar(CExceptionInfo& info, ExceptionKind kind, const WCHAR* typeName, long long value, const WCHAR* file,
                  uint32_t line);
}  // namespace detail

}  // namespace qv

// Makes a narrow literal wide. In a UNICODE build TEXT("") is L"", and adjacent literals are
// joined, so "a.cpp" becomes L"a.cpp". It works for literals only.
#define QV_WIDEN_(x) TEXT("") x
// File and line are taken where a catch list is used, so a record names the guarding method and
// not the place of the throw.
#define QV_WFILE QV_WIDEN_(__FILE__)

// Each clause takes the kind, type name and message of its exception.
#define QV_CATCH_BAD_ALLOC_(info)                                                                                 \
  catch (const std::bad_alloc& qvCaught_) {                                                                       \
    ::qv::detail::Caught(info, ::qv::ExceptionKind::BadAlloc, TEXT("std::bad_alloc"), qvCaught_.what(), QV_WFILE, \
                         __LINE__);                                                                               \
  }
// CAtlException does not derive from std::exception, so a list without this clause or the
// catch-all lets it pass on.
#define QV_CATCH_ATL_(info)                                       \
  catch (const CAtlException& qvCaught_) {                        \
    ::qv::detail::CaughtAtl(info, qvCaught_, QV_WFILE, __LINE__); \
  }
#define QV_CATCH_COM_(info)                                       \
  catch (const _com_error& qvCaught_) {                           \
    ::qv::detail::CaughtCom(info, qvCaught_, QV_WFILE, __LINE__); \
  }
// Catching by reference keeps the thrown object whole, so what() gives the derived class's text
// while the name stays that of the clause. A std::runtime_error is recorded as std::exception with
// its own message.
#define QV_CATCH_STD_KIND_(info, type, kind, name)                                                     \
  catch (const type& qvCaught_) {                                                                      \
    ::qv::detail::Caught(info, ::qv::ExceptionKind::kind, name, qvCaught_.what(), QV_WFILE, __LINE__); \
  }
// A catch clause makes no arithmetic conversions: a thrown short is not caught by an int clause,
// so these types need a clause each. Widening to long long lets one function take them.
#define QV_CATCH_SCALAR_(info, type, kind, name)                                                                   \
  catch (type qvCaught_) {                                                                                         \
    ::qv::detail::CaughtScalar(info, ::qv::ExceptionKind::kind, name, static_cast<long long>(qvCaught_), QV_WFILE, \
                               __LINE__);                                                                          \
  }
// Derives from std::exception, so it has to stand before that clause to be told apart.
#define QV_CATCH_BAD_EXCEPTION_(info) \
  QV_CATCH_STD_KIND_(info, std::bad_exception, BadException, TEXT("std::bad_exception"))
// Clauses are tried in order and this one also matches derived classes, so it has to follow the
// more specific std clauses.
#define QV_CATCH_EXCEPTION_(info) QV_CATCH_STD_KIND_(info, std::exception, StdException, TEXT("std::exception"))
// For a failed dynamic_cast to a reference and for typeid on a null pointer. Both types derive
// from std::exception and so belong before its clause.
#define QV_CATCH_BAD_CAST_(info)                                          \
  QV_CATCH_STD_KIND_(info, std::bad_cast, BadCast, TEXT("std::bad_cast")) \
  QV_CATCH_STD_KIND_(info, std::bad_typeid, BadTypeid, TEXT("std::bad_typeid"))
// Types without a clause here, such as bool, double or long long, reach the catch-all if the list
// has one. A thrown "x" arrives as const char* and L"x" as const WCHAR*.
#define QV_CATCH_SCALARS_(info)                                                                                    \
  QV_CATCH_SCALAR_(info, char, Char, TEXT("char"))                                                                 \
  QV_CATCH_SCALAR_(info, unsigned char, UnsignedChar, TEXT("unsigned char"))                                       \
  QV_CATCH_SCALAR_(info, short, Short, TEXT("short"))                                                              \
  QV_CATCH_SCALAR_(info, unsigned short, UnsignedShort, TEXT("unsigned short"))                                    \
  QV_CATCH_SCALAR_(info, int, Int, TEXT("int"))                                                                    \
  QV_CATCH_SCALAR_(info, unsigned int, UnsignedInt, TEXT("unsigned int"))                                          \
  QV_CATCH_SCALAR_(info, long, Long, TEXT("long"))                                                                 \
  QV_CATCH_SCALAR_(info, unsigned long, UnsignedLong, TEXT("unsigned long"))                                       \
  catch (const char* qvCaught_) {                                                                                  \
    ::qv::detail::Caught(info, ::qv::ExceptionKind::NarrowText, TEXT("LPCSTR"), qvCaught_, QV_WFILE, __LINE__);    \
  }                                                                                                                \
  catch (const WCHAR* qvCaught_) {                                                                                 \
    ::qv::detail::CaughtWide(info, ::qv::ExceptionKind::WideText, TEXT("LPCWSTR"), qvCaught_, QV_WFILE, __LINE__); \
  }

// A thread-cancellation unwind is never swallowed by the catch-all.
#if defined(__GLIBCXX__)
#define QV_CATCH_FORCED_UNWIND_   \
  catch (abi::__forced_unwind&) { \
    throw;                        \
  }
#else
#define QV_CATCH_FORCED_UNWIND_
#endif
// Nothing can be asked of an object of unknown type, so name and message are fixed. The language
// requires catch (...) to be the last clause.
#define QV_CATCH_ALL_(info)                                                                                         \
  QV_CATCH_FORCED_UNWIND_                                                                                           \
  catch (...) {                                                                                                     \
    ::qv::detail::CaughtWide(info, ::qv::ExceptionKind::Unknown, TEXT("..."), TEXT("Unknown"), QV_WFILE, __LINE__); \
  }

// The catch lists.
#define QV_CATCH_COMMON(info) QV_CATCH_BAD_ALLOC_(info) QV_CATCH_ATL_(info)
// Adds the remaining std exceptions to the common list; a _com_error or a thrown scalar still
// passes on.
#define QV_CATCH_STD(info) \
  QV_CATCH_BAD_ALLOC_(info) QV_CATCH_ATL_(info) QV_CATCH_BAD_EXCEPTION_(info) QV_CATCH_EXCEPTION_(info)
// A std::bad_alloc passes through this list to the caller.
#define QV_CATCH_ATL(info) QV_CATCH_ATL_(info)
// Also catches std::bad_alloc, but through its base class, so the kind is StdException and not
// BadAlloc.
#define QV_CATCH_STDONLY(info) QV_CATCH_BAD_EXCEPTION_(info) QV_CATCH_EXCEPTION_(info)
#define QV_CATCH_ALLOC(info) QV_CATCH_BAD_ALLOC_(info)
// The casts parameter takes the two cast clauses or nothing. They are placed ahead of the
// std::exception clause, which would otherwise match first.
#define QV_CATCH_FULL_BODY_(info, casts)                                                                      \
  QV_CATCH_COM_(info)                                                                                         \
  QV_CATCH_ATL_(info) casts QV_CATCH_BAD_ALLOC_(info) QV_CATCH_BAD_EXCEPTION_(info) QV_CATCH_EXCEPTION_(info) \
      QV_CATCH_SCALARS_(info)
// Ends in the catch-all, so types that no other clause names are recorded as Unknown.
#define QV_CATCH_FULL(info) QV_CATCH_FULL_BODY_(info, QV_CATCH_BAD_CAST_(info)) QV_CATCH_ALL_(info)
// For methods whose callers should still receive exceptions of types not listed.
#define QV_CATCH_FULL_NO_CATCHALL(info) QV_CATCH_FULL_BODY_(info, QV_CATCH_BAD_CAST_(info))
// With the empty argument a std::bad_cast is caught as std::exception and recorded as
// StdException.
#define QV_CATCH_FULL_NO_CAST(info) QV_CATCH_FULL_BODY_(info, ) QV_CATCH_ALL_(info)

// After the guarded block: the whole record once more, when error traces are on.
#define QV_TRACE_EXCEPTION(info)                                        \
  do {                                                                  \
    if (::qv::IsTraceEnabled(TRACE_LEVEL_ERROR)) {                      \
      QV_TRACE_ERROR(1, TEXT("caught exception: %s"), (info).Format()); \
    }                                                                   \
  } while (0)
