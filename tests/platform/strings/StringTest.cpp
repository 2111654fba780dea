// CStringW / CStringA members, CAtlException and _com_error.
#include <atlstr.h>
#include <comdef.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string W(const CStringW& s) { return std::u16string(s.GetString(), static_cast<size_t>(s.GetLength())); }

TEST(CString, ConstructsAndConvertsThroughTheAnsiCodePage) {
  CStringW fromNarrow("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
  EXPECT_EQ(W(fromNarrow), u"gr\u00fc\u00df \U0001F600");
  CStringA back(fromNarrow);
  EXPECT_STREQ(back.GetString(), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
  EXPECT_EQ(W(CStringW(u"abcdef", 3)), u"abc");
  EXPECT_EQ(W(CStringW("abcdef", 2)), u"ab");
  EXPECT_EQ(W(CStringW(u'x', 3)), u"xxx");
  EXPECT_TRUE(CStringW(static_cast<const WCHAR*>(nullptr)).IsEmpty());
  EXPECT_TRUE(CStringW(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_THROW(CStringW(u"abc", -1), CAtlException);
  CStringW embedded(u"a\0b", 3);
  EXPECT_EQ(embedded.GetLength(), 3);
  CStringW assigned;
  assigned = "narrow";
  EXPECT_EQ(W(assigned), u"narrow");
}

TEST(CString, ConcatenatesAndCompares) {
  CStringW a(u"abc");
  CStringW b = a + u"def" + u'!';
  EXPECT_EQ(W(b), u"abcdef!");
  b += a;
  b += "x";
  EXPECT_EQ(W(b), u"abcdef!abcx");
  EXPECT_TRUE(a == u"abc");
  EXPECT_TRUE(u"abc" == a);
  EXPECT_TRUE(a != CStringW(u"abd"));
  EXPECT_TRUE(a < CStringW(u"abd"));
  EXPECT_LT(a.Compare(u"abcd"), 0);
  EXPECT_GT(a.Compare(u"ab"), 0);
  EXPECT_GT(CStringW(u"\u00e9").Compare(u"z"), 0);  // by code unit
  EXPECT_EQ(CStringW(u"HeLLo \u00c4\u0416").CompareNoCase(u"hello \u00e4\u0436"), 0);
  EXPECT_LT(CStringW(u"apple").CompareNoCase(u"BANANA"), 0);
  const WCHAR* p = a;
  EXPECT_EQ(p, a.GetString());
}

TEST(CString, BuffersKeepTextAndTakeTheReleasedLength) {
  CStringW s(u"abc");
  WCHAR* buf = s.GetBuffer(10);
  EXPECT_EQ(std::u16string(buf, 3), u"abc");
  buf[3] = u'd';
  buf[4] = 0;
  s.ReleaseBuffer();
  EXPECT_EQ(W(s), u"abcd");
  buf = s.GetBufferSetLength(2);
  s.ReleaseBuffer(1);
  EXPECT_EQ(W(s), u"a");
  EXPECT_THROW(s.ReleaseBuffer(5), CAtlException);
  EXPECT_THROW(s.GetBuffer(-1), CAtlException);
  s.Preallocate(100);
  EXPECT_GE(s.GetAllocLength(), 100);
  EXPECT_EQ(W(s), u"a");
}

TEST(CString, SearchesAndSubstrings) {
  CStringW s(u"one two one");
  EXPECT_EQ(s.Find(u'o'), 0);
  EXPECT_EQ(s.Find(u'o', 1), 6);
  EXPECT_EQ(s.Find(u"one", 1), 8);
  EXPECT_EQ(s.Find(u"zzz"), -1);
  EXPECT_EQ(s.Find(u'o', 99), -1);
  EXPECT_EQ(s.Find(u'o', -1), -1);
  EXPECT_EQ(s.ReverseFind(u'o'), 8);
  EXPECT_EQ(s.FindOneOf(u"wt"), 4);
  EXPECT_EQ(W(s.Mid(4)), u"two one");
  EXPECT_EQ(W(s.Mid(4, 3)), u"two");
  EXPECT_EQ(W(s.Mid(-2, 3)), u"one");
  EXPECT_EQ(W(s.Mid(9, 50)), u"ne");
  EXPECT_EQ(W(s.Mid(50)), u"");
  EXPECT_EQ(W(s.Left(3)), u"one");
  EXPECT_EQ(W(s.Left(99)), u"one two one");
  EXPECT_EQ(W(s.Right(3)), u"one");
  EXPECT_EQ(W(s.Right(-1)), u"");
}

TEST(CString, EditsReturnCountsAndLengths) {
  CStringW s(u"a-b-c");
  EXPECT_EQ(s.Replace(u'-', u'+'), 2);
  EXPECT_EQ(s.Replace(u"+", u"::"), 2);
  EXPECT_EQ(W(s), u"a::b::c");
  EXPECT_EQ(s.Replace(u"", u"x"), 0);
  EXPECT_EQ(s.Replace(u"::", nullptr), 2);
  EXPECT_EQ(W(s), u"abc");
  EXPECT_EQ(s.Insert(1, u'-'), 4);
  EXPECT_EQ(s.Insert(99, u"!"), 5);
  EXPECT_EQ(W(s), u"a-bc!");
  EXPECT_EQ(s.Remove(u'-'), 1);
  EXPECT_EQ(s.Delete(1, 2), 2);
  EXPECT_EQ(W(s), u"a!");
  EXPECT_EQ(s.Delete(5), 2);
  s.SetAt(0, u'b');
  EXPECT_EQ(s.GetAt(0), u'b');
  EXPECT_EQ(s[2], 0);  // the terminator may be read
  EXPECT_THROW(s.GetAt(3), CAtlException);
  EXPECT_THROW(s.SetAt(2, u'x'), CAtlException);
  EXPECT_EQ(W(CStringW(u"MiXeD").MakeLower()), u"mixed");
  EXPECT_EQ(W(CStringW(u"MiXeD \u00e4\u00ff").MakeUpper()), u"MIXED \u00c4\u0178");
}

TEST(CString, TrimsWhiteSpaceCharactersAndSets) {
  EXPECT_EQ(W(CStringW(u" \t a b \r\n").Trim()), u"a b");
  EXPECT_EQ(W(CStringW(u"  a ").TrimLeft()), u"a ");
  EXPECT_EQ(W(CStringW(u"  a ").TrimRight()), u"  a");
  EXPECT_EQ(W(CStringW(u"xxaxx").Trim(u'x')), u"a");
  EXPECT_EQ(W(CStringW(u"\\\\a\\").TrimLeft(u'\\')), u"a\\");
  EXPECT_EQ(W(CStringW(u"\"'a'\"").Trim(u"\"'")), u"a");
  EXPECT_EQ(W(CStringW(u"   ").Trim()), u"");
}

TEST(CString, TokenizeWalksTokensAndEnds) {
  CStringW s(u";a;;bc;");
  int pos = 0;
  std::u16string seen;
  for (CStringW t = s.Tokenize(u";", pos); pos != -1; t = s.Tokenize(u";", pos)) seen += W(t) + u"|";
  EXPECT_EQ(seen, u"a|bc|");
  pos = 0;
  EXPECT_EQ(W(s.Tokenize(u"", pos)), u";a;;bc;");
  EXPECT_TRUE(s.Tokenize(u"", pos).IsEmpty());  // no delimiters: one token, then the end
  EXPECT_EQ(pos, -1);
  pos = -1;
  EXPECT_THROW(s.Tokenize(u";", pos), CAtlException);
}

TEST(CAtlException, CarriesItsHResult) {
  try {
    AtlThrow(E_OUTOFMEMORY);
  } catch (const CAtlException& e) {
    EXPECT_EQ(e.m_hr, E_OUTOFMEMORY);
    EXPECT_EQ(static_cast<HRESULT>(e), E_OUTOFMEMORY);
  }
}

TEST(ComError, GivesTextsForCommonAndUnknownCodes) {
  EXPECT_EQ(_com_error(E_INVALIDARG).Error(), E_INVALIDARG);
  EXPECT_EQ(std::u16string(_com_error(E_FAIL).ErrorMessage()), u"Unspecified error");
  EXPECT_EQ(std::u16string(_com_error(static_cast<HRESULT>(0x8123ABCD)).ErrorMessage()), u"Unknown error 0x8123ABCD");
  EXPECT_EQ(_com_error(static_cast<HRESULT>(0x80040205)).WCode(), 5);
  try {
    _com_issue_error(E_NOTIMPL);
  } catch (const _com_error& e) {
    EXPECT_EQ(std::u16string(e.ErrorMessage()), u"Not implemented");
  }
}

TEST(StringManager, DefaultManagerAllocatesReallocatesAndSharesTheNilString) {
  IAtlStringMgr* mgr = AtlGetStringManager();
  CStringData* data = mgr->Allocate(4, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->pStringMgr, mgr);
  EXPECT_EQ(data->nAllocLength, 4);
  EXPECT_EQ(data->nRefs, 1);
  auto* text = static_cast<WCHAR*>(data->data());
  text[0] = u'h';
  text[1] = u'i';
  data->nDataLength = 2;
  data = mgr->Reallocate(data, 100, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::u16string(static_cast<WCHAR*>(data->data()), 2), u"hi");
  data->Release();
  CStringData* nil = mgr->GetNilString();
  EXPECT_EQ(nil->nDataLength, 0);
  EXPECT_EQ(static_cast<WCHAR*>(nil->data())[0], 0);
  nil->Release();
  EXPECT_EQ(mgr->Clone(), mgr);
  EXPECT_EQ(mgr->Allocate(-1, 2), nullptr);
}

}  // namespace
