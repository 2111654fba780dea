/*
 * Checks qv::CExceptionInfo and the two macros that supply the catch handlers after a try block.
 * CommonMethod and FullMethod run a body under one macro each, copy the record to the caller and
 * turn it into an HRESULT. The common list lets a type it does not name pass through, while the
 * full list catches such a type as kind 1.
 */
#include "qvExceptionInfo.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <string>
#include "qvWString.h"

namespace {

// Null and empty text must stay distinct here, because the last test expects an empty message
// where null was set.
qv::WString W(const WCHAR* text) { return text ? qv::WString(text) : qv::WString(TEXT("<null>")); }

// A method in the common form: E_OUTOFMEMORY after a caught exception.
template <typename Body>
HRESULT CommonMethod(Body body, qv::CExceptionInfo& out) {
  // Declared outside the try block so that the handlers can fill it and the code after them can
  // still read it; it stays unset when the body returns normally.
  qv::CExceptionInfo info;
  try {
    body();
  }
  QV_CATCH_COMMON(info)
  out = info;
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

template <typename Body>
HRESULT FullMethod(Body body, qv::CExceptionInfo& out) {
  qv::CExceptionInfo info;
  try {
    body();
  }
  QV_CATCH_FULL(info)
  out = info;
  return info.IsSet() ? E_FAIL : S_OK;
}

}  // namespace

TEST(ExceptionInfo, CommonFormRecordsBadAllocAndTracesTwice) {
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  qv::CExceptionInfo info;
  EXPECT_EQ(CommonMethod([] { throw std::bad_alloc(); }, info), E_OUTOFMEMORY);
  EXPECT_EQ(info.GetKind(), 19u);
  EXPECT_EQ(W(info.GetTypeName()), TEXT("std::bad_alloc"));
  EXPECT_EQ(W(info.GetMessage()), TEXT("std::bad_alloc"));
  EXPECT_NE(info.GetLine(), 0u);
  // The recorded file may have folders before its name, so the name is looked for anywhere in it.
  EXPECT_NE(qv::WString(info.GetFile()).find(TEXT("ExceptionInfoTest.cpp")), qv::WString::npos);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 2u);
}

TEST(ExceptionInfo, NormalCompletionTracesNothing) {
  qvp::CTraceCapture capture(TRACE_LEVEL_VERBOSE);
  qv::CExceptionInfo info;
  EXPECT_EQ(CommonMethod([] {}, info), S_OK);
  EXPECT_FALSE(info.IsSet());
  EXPECT_EQ(capture.Records().size(), 0u);
}

TEST(ExceptionInfo, UnlistedTypePassesOn) {
  qv::CExceptionInfo info;
  // The exception leaves CommonMethod before the record is copied out, so no HRESULT is returned.
  EXPECT_THROW(CommonMethod([] { throw std::runtime_error("x"); }, info), std::runtime_error);
}

TEST(ExceptionInfo, FullListKindsAndMessages) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*thrower)();
    uint32_t kind;
    qv::WString typeName;
    qv::WString message;
  };
  const Case cases[] = {
      {"int", [] { throw 5; }, 26, TEXT("int"), TEXT("5")},
      {"negative short", [] { throw static_cast<short>(-3); }, 24, TEXT("short"), TEXT("-3")},
      {"char", [] { throw 'A'; }, 22, TEXT("char"), TEXT("A")},
      {"unsigned char", [] { throw static_cast<unsigned char>(200); }, 23, TEXT("unsigned char"), TEXT("200")},
      {"unsigned int", [] { throw 4000000000u; }, 27, TEXT("unsigned int"), TEXT("4000000000")},
      {"long", [] { throw -70000L; }, 28, TEXT("long"), TEXT("-70000")},
      {"unsigned long", [] { throw 4294967295UL; }, 29, TEXT("unsigned long"), TEXT("4294967295")},
      {"atl", [] { throw CAtlException(E_OUTOFMEMORY); }, 21, TEXT("CAtlException"), TEXT("0x8007000E")},
      {"narrow text", [] { throw "broken \xC3\xA9"; }, 30, TEXT("LPCSTR"), TEXT("broken \u00e9")},
      {"wide text", [] { throw TEXT("wide"); }, 31, TEXT("LPCWSTR"), TEXT("wide")},
      {"bad_cast", [] { throw std::bad_cast(); }, 17, TEXT("std::bad_cast"), TEXT("std::bad_cast")},
      {"logic_error", [] { throw std::logic_error("logic"); }, 15, TEXT("std::exception"), TEXT("logic")},
      {"other", [] { throw std::string("x"); }, 1, TEXT("..."), TEXT("Unknown")},
  };
  // The type name is that of the matching handler, not of the thrown object: std::logic_error is
  // caught as std::exception and keeps its own message. A char shows as a character but an
  // unsigned char as a number, and narrow text is read as UTF-8, so the bytes C3 A9 become U+00E9.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::CExceptionInfo info;
    EXPECT_EQ(FullMethod(c.thrower, info), E_FAIL);
    EXPECT_EQ(info.GetKind(), c.kind);
    EXPECT_EQ(W(info.GetTypeName()), c.typeName);
    EXPECT_EQ(W(info.GetMessage()), c.message);
  }
}

TEST(ExceptionInfo, FormatShowsTheNullThirdText) {
  qv::CExceptionInfo info;
  info.SetKind(19);
  info.SetTypeName(TEXT("std::bad_alloc"));
  info.SetMessage(TEXT("oom"));
  info.SetFile(TEXT("file.cpp"));
  info.SetLine(42);
  // The third text was not set and still takes its place, as (null).
  EXPECT_EQ(W(info.Format()), TEXT("std::bad_alloc, oom, (null), file.cpp(42)"));
  info.SetMessage(nullptr);
  EXPECT_EQ(W(info.GetMessage()), TEXT(""));
}
