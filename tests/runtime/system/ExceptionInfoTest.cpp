#include "qvExceptionInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string W(const WCHAR* text) { return text ? std::u16string(text) : std::u16string(u"<null>"); }

// A method in the common form: E_OUTOFMEMORY after a caught exception.
template <typename Body>
HRESULT CommonMethod(Body body, qv::CExceptionInfo& out) {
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
  EXPECT_EQ(W(info.GetTypeName()), u"std::bad_alloc");
  EXPECT_EQ(W(info.GetMessage()), u"std::bad_alloc");
  EXPECT_NE(info.GetLine(), 0u);
  EXPECT_NE(std::u16string(info.GetFile()).find(u"ExceptionInfoTest.cpp"), std::u16string::npos);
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
  EXPECT_THROW(CommonMethod([] { throw std::runtime_error("x"); }, info), std::runtime_error);
}

TEST(ExceptionInfo, FullListKindsAndMessages) {
  struct Case {
    const char* name;
    void (*thrower)();
    uint32_t kind;
    std::u16string typeName;
    std::u16string message;
  };
  const Case cases[] = {
      {"int", [] { throw 5; }, 26, u"int", u"5"},
      {"negative short", [] { throw static_cast<short>(-3); }, 24, u"short", u"-3"},
      {"char", [] { throw 'A'; }, 22, u"char", u"A"},
      {"unsigned char", [] { throw static_cast<unsigned char>(200); }, 23, u"unsigned char", u"200"},
      {"unsigned int", [] { throw 4000000000u; }, 27, u"unsigned int", u"4000000000"},
      {"long", [] { throw -70000L; }, 28, u"long", u"-70000"},
      {"unsigned long", [] { throw 4294967295UL; }, 29, u"unsigned long", u"4294967295"},
      {"atl", [] { throw CAtlException(E_OUTOFMEMORY); }, 21, u"CAtlException", u"0x8007000E"},
      {"narrow text", [] { throw "broken \xC3\xA9"; }, 30, u"LPCSTR", u"broken \u00e9"},
      {"wide text", [] { throw u"wide"; }, 31, u"LPCWSTR", u"wide"},
      {"bad_cast", [] { throw std::bad_cast(); }, 17, u"std::bad_cast", u"std::bad_cast"},
      {"logic_error", [] { throw std::logic_error("logic"); }, 15, u"std::exception", u"logic"},
      {"other", [] { throw std::string("x"); }, 1, u"...", u"Unknown"},
  };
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
  info.SetTypeName(u"std::bad_alloc");
  info.SetMessage(u"oom");
  info.SetFile(u"file.cpp");
  info.SetLine(42);
  EXPECT_EQ(W(info.Format()), u"std::bad_alloc, oom, (null), file.cpp(42)");
  info.SetMessage(nullptr);
  EXPECT_EQ(W(info.GetMessage()), u"");
}
