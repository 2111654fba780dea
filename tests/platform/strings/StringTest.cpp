// CStringW / CStringA members, CAtlException and the string manager.
#include <atlstr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies by length, so zero characters inside the text take part in the comparison.
std::basic_string<WCHAR> W(const CStringW& s) {
  return std::basic_string<WCHAR>(s.GetString(), static_cast<size_t>(s.GetLength()));
}

TEST(CString, ConstructsAndConvertsThroughTheAnsiCodePage) {
  CStringW fromNarrow("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
  EXPECT_EQ(W(fromNarrow), TEXT("gr\u00fc\u00df \U0001F600"));
  CStringA back(fromNarrow);
  EXPECT_STREQ(back.GetString(), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
  EXPECT_EQ(W(CStringW(TEXT("abcdef"), 3)), TEXT("abc"));
  EXPECT_EQ(W(CStringW("abcdef", 2)), TEXT("ab"));
  EXPECT_EQ(W(CStringW(TEXT('x'), 3)), TEXT("xxx"));
  EXPECT_TRUE(CStringW(static_cast<const WCHAR*>(nullptr)).IsEmpty());
  EXPECT_TRUE(CStringW(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_THROW(CStringW(TEXT("abc"), -1), CAtlException);
  // With an explicit length the zero character is text and does not end the string.
  CStringW embedded(TEXT("a\0b"), 3);
  EXPECT_EQ(embedded.GetLength(), 3);
  CStringW assigned;
  assigned = "narrow";
  EXPECT_EQ(W(assigned), TEXT("narrow"));
}

TEST(CString, ConcatenatesAndCompares) {
  CStringW a(TEXT("abc"));
  CStringW b = a + TEXT("def") + TEXT('!');
  EXPECT_EQ(W(b), TEXT("abcdef!"));
  b += a;
  b += "x";
  EXPECT_EQ(W(b), TEXT("abcdef!abcx"));
  EXPECT_TRUE(a == TEXT("abc"));
  EXPECT_TRUE(TEXT("abc") == a);
  EXPECT_TRUE(a != CStringW(TEXT("abd")));
  EXPECT_TRUE(a < CStringW(TEXT("abd")));
  EXPECT_LT(a.Compare(TEXT("abcd")), 0);
  EXPECT_GT(a.Compare(TEXT("ab")), 0);
  EXPECT_GT(CStringW(TEXT("\u00e9")).Compare(TEXT("z")), 0);  // by code unit
  // Ignoring case also covers letters outside ASCII, here a Latin and a Cyrillic pair.
  EXPECT_EQ(CStringW(TEXT("HeLLo \u00c4\u0416")).CompareNoCase(TEXT("hello \u00e4\u0436")), 0);
  EXPECT_LT(CStringW(TEXT("apple")).CompareNoCase(TEXT("BANANA")), 0);
  // The implicit conversion hands out the string's own buffer, not a copy.
  const WCHAR* p = a;
  EXPECT_EQ(p, a.GetString());
}

TEST(CString, BuffersKeepTextAndTakeTheReleasedLength) {
  CStringW s(TEXT("abc"));
  WCHAR* buf = s.GetBuffer(10);
  EXPECT_EQ(std::basic_string<WCHAR>(buf, 3), TEXT("abc"));
  buf[3] = TEXT('d');
  // ReleaseBuffer without a length measures up to the terminator, so this zero is what makes the
  // new length 4.
  buf[4] = 0;
  s.ReleaseBuffer();
  EXPECT_EQ(W(s), TEXT("abcd"));
  buf = s.GetBufferSetLength(2);
  s.ReleaseBuffer(1);
  EXPECT_EQ(W(s), TEXT("a"));
  EXPECT_THROW(s.ReleaseBuffer(5), CAtlException);
  EXPECT_THROW(s.GetBuffer(-1), CAtlException);
  // Reserves room only; text and length stay as they are.
  s.Preallocate(100);
  EXPECT_GE(s.GetAllocLength(), 100);
  EXPECT_EQ(W(s), TEXT("a"));
}

// Starts outside the text find nothing and do not throw. Substrings are clamped to the text:
// Mid(-2, 3) starts at 0 and still takes three characters, and Mid(9, 50) takes the two that are
// left.
TEST(CString, SearchesAndSubstrings) {
  CStringW s(TEXT("one two one"));
  EXPECT_EQ(s.Find(TEXT('o')), 0);
  EXPECT_EQ(s.Find(TEXT('o'), 1), 6);
  EXPECT_EQ(s.Find(TEXT("one"), 1), 8);
  EXPECT_EQ(s.Find(TEXT("zzz")), -1);
  EXPECT_EQ(s.Find(TEXT('o'), 99), -1);
  EXPECT_EQ(s.Find(TEXT('o'), -1), -1);
  EXPECT_EQ(s.ReverseFind(TEXT('o')), 8);
  EXPECT_EQ(s.FindOneOf(TEXT("wt")), 4);
  EXPECT_EQ(W(s.Mid(4)), TEXT("two one"));
  EXPECT_EQ(W(s.Mid(4, 3)), TEXT("two"));
  EXPECT_EQ(W(s.Mid(-2, 3)), TEXT("one"));
  EXPECT_EQ(W(s.Mid(9, 50)), TEXT("ne"));
  EXPECT_EQ(W(s.Mid(50)), TEXT(""));
  EXPECT_EQ(W(s.Left(3)), TEXT("one"));
  EXPECT_EQ(W(s.Left(99)), TEXT("one two one"));
  EXPECT_EQ(W(s.Right(3)), TEXT("one"));
  EXPECT_EQ(W(s.Right(-1)), TEXT(""));
}

// Replace and Remove return how many matches they changed; Insert and Delete return the new
// length. An empty search text matches nothing, and a null replacement deletes the matches.
TEST(CString, EditsReturnCountsAndLengths) {
  CStringW s(TEXT("a-b-c"));
  EXPECT_EQ(s.Replace(TEXT('-'), TEXT('+')), 2);
  EXPECT_EQ(s.Replace(TEXT("+"), TEXT("::")), 2);
  EXPECT_EQ(W(s), TEXT("a::b::c"));
  EXPECT_EQ(s.Replace(TEXT(""), TEXT("x")), 0);
  EXPECT_EQ(s.Replace(TEXT("::"), nullptr), 2);
  EXPECT_EQ(W(s), TEXT("abc"));
  EXPECT_EQ(s.Insert(1, TEXT('-')), 4);
  // A position past the end appends: "a-bc" becomes "a-bc!", length 5.
  EXPECT_EQ(s.Insert(99, TEXT("!")), 5);
  EXPECT_EQ(W(s), TEXT("a-bc!"));
  EXPECT_EQ(s.Remove(TEXT('-')), 1);
  EXPECT_EQ(s.Delete(1, 2), 2);
  EXPECT_EQ(W(s), TEXT("a!"));
  // Deleting past the end changes nothing and returns the unchanged length, 2.
  EXPECT_EQ(s.Delete(5), 2);
  s.SetAt(0, TEXT('b'));
  EXPECT_EQ(s.GetAt(0), TEXT('b'));
  EXPECT_EQ(s[2], 0);  // the terminator may be read
  EXPECT_THROW(s.GetAt(3), CAtlException);
  // Index 2 is the terminator: it can be read, as above, but not overwritten.
  EXPECT_THROW(s.SetAt(2, TEXT('x')), CAtlException);
  EXPECT_EQ(W(CStringW(TEXT("MiXeD")).MakeLower()), TEXT("mixed"));
  EXPECT_EQ(W(CStringW(TEXT("MiXeD \u00e4\u00ff")).MakeUpper()), TEXT("MIXED \u00c4\u0178"));
}

TEST(CString, TrimsWhiteSpaceCharactersAndSets) {
  EXPECT_EQ(W(CStringW(TEXT(" \t a b \r\n")).Trim()), TEXT("a b"));
  EXPECT_EQ(W(CStringW(TEXT("  a ")).TrimLeft()), TEXT("a "));
  EXPECT_EQ(W(CStringW(TEXT("  a ")).TrimRight()), TEXT("  a"));
  EXPECT_EQ(W(CStringW(TEXT("xxaxx")).Trim(TEXT('x'))), TEXT("a"));
  EXPECT_EQ(W(CStringW(TEXT("\\\\a\\")).TrimLeft(TEXT('\\'))), TEXT("a\\"));
  // The argument is a set of characters, so mixed quotes are removed in whatever order they stand.
  EXPECT_EQ(W(CStringW(TEXT("\"'a'\"")).Trim(TEXT("\"'"))), TEXT("a"));
  EXPECT_EQ(W(CStringW(TEXT("   ")).Trim()), TEXT(""));
}

TEST(CString, TokenizeWalksTokensAndEnds) {
  CStringW s(TEXT(";a;;bc;"));
  int pos = 0;
  std::basic_string<WCHAR> seen;
  // The end is recognized by pos being -1 and not by an empty token. Leading and repeated
  // delimiters are skipped, so only "a" and "bc" are seen.
  for (CStringW t = s.Tokenize(TEXT(";"), pos); pos != -1; t = s.Tokenize(TEXT(";"), pos)) seen += W(t) + TEXT("|");
  EXPECT_EQ(seen, TEXT("a|bc|"));
  pos = 0;
  EXPECT_EQ(W(s.Tokenize(TEXT(""), pos)), TEXT(";a;;bc;"));
  EXPECT_TRUE(s.Tokenize(TEXT(""), pos).IsEmpty());  // no delimiters: one token, then the end
  EXPECT_EQ(pos, -1);
  // Once pos is -1 the walk is over, and asking for a further token is an error.
  pos = -1;
  EXPECT_THROW(s.Tokenize(TEXT(";"), pos), CAtlException);
}

TEST(CAtlException, CarriesItsHResult) {
  try {
    AtlThrow(E_OUTOFMEMORY);
  } catch (const CAtlException& e) {
    EXPECT_EQ(e.m_hr, E_OUTOFMEMORY);
    EXPECT_EQ(static_cast<HRESULT>(e), E_OUTOFMEMORY);
  }
}

TEST(StringManager, DefaultManagerAllocatesReallocatesAndSharesTheNilString) {
  IAtlStringMgr* mgr = AtlGetStringManager();
  // Asks for 4 characters of 2 bytes. The block starts with one reference, which belongs to the
  // caller.
  CStringData* data = mgr->Allocate(4, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->pStringMgr, mgr);
  EXPECT_EQ(data->nAllocLength, 4);
  EXPECT_EQ(data->nRefs, 1);
  auto* text = static_cast<WCHAR*>(data->data());
  text[0] = TEXT('h');
  text[1] = TEXT('i');
  data->nDataLength = 2;
  // The block may move, so the returned pointer replaces the old one and text must not be used any
  // more. The two characters already stored are kept.
  data = mgr->Reallocate(data, 100, 2);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::basic_string<WCHAR>(static_cast<WCHAR*>(data->data()), 2), TEXT("hi"));
  data->Release();
  CStringData* nil = mgr->GetNilString();
  EXPECT_EQ(nil->nDataLength, 0);
  EXPECT_EQ(static_cast<WCHAR*>(nil->data())[0], 0);
  // Gives back the reference taken by GetNilString.
  nil->Release();
  EXPECT_EQ(mgr->Clone(), mgr);
  // A negative count yields null here instead of an exception.
  EXPECT_EQ(mgr->Allocate(-1, 2), nullptr);
}

}  // namespace
