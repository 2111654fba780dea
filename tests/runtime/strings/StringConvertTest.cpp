// qv::CStringConvert and the zeroing string managers.
#include "qvStringConvert.h"
#include <qvplatform/trace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include "qvWString.h"

namespace {

using qv::CStringConvert;

qv::WString W(const CStringW& s) { return qv::WString(s.GetString(), static_cast<size_t>(s.GetLength())); }

TEST(StringConvert, CopyAppendAndNullSources) {
  CStringW dst(TEXT("old"));
  // A null source counts as empty text and is not an error: Copy clears the old destination,
  // whereas Append below leaves "abcdef" as it stands.
  EXPECT_TRUE(CStringConvert::Copy(nullptr, dst));
  EXPECT_TRUE(dst.IsEmpty());
  EXPECT_TRUE(CStringConvert::Copy(TEXT("abc"), dst));
  EXPECT_TRUE(CStringConvert::Append(dst, TEXT("def")));
  EXPECT_TRUE(CStringConvert::Append(dst, nullptr));
  EXPECT_EQ(W(dst), TEXT("abcdef"));
  CStringA narrow("x");
  EXPECT_TRUE(CStringConvert::CopyA(nullptr, narrow));
  EXPECT_TRUE(narrow.IsEmpty());
}

TEST(StringConvert, FormatsAndReportsABadFormatAsFalse) {
  CStringW dst;
  EXPECT_TRUE(CStringConvert::Format(dst, TEXT("%s=%d"), TEXT("a"), 1));
  // %08X pads 0xABC with zeros to eight digits, giving 00000ABC after the blank that the format
  // supplies.
  EXPECT_TRUE(CStringConvert::AppendFormat(dst, TEXT(" %08X"), 0xABCu));
  EXPECT_EQ(W(dst), TEXT("a=1 00000ABC"));
  const CStringW name(TEXT("name"));
  EXPECT_TRUE(CStringConvert::FormatPath(dst, CStringW(TEXT("C:\\dir")), TEXT("%s.txt"), name));
  EXPECT_EQ(W(dst), TEXT("C:\\dir\\name.txt"));
  // A CStringW object is accepted for %s just like a raw pointer, in Format, AppendFormat and
  // FormatPath alike.
  EXPECT_TRUE(CStringConvert::Format(dst, TEXT("%s=%d"), name, 1));
  EXPECT_TRUE(CStringConvert::AppendFormat(dst, TEXT(" %s"), name));
  EXPECT_EQ(W(dst), TEXT("name=1 name"));
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // Both a rejected conversion and a null format must return false, trace an error and leave the
  // destination as it was, which the last comparison checks.
  EXPECT_FALSE(CStringConvert::Format(dst, TEXT("%n"), nullptr));
  EXPECT_FALSE(CStringConvert::AppendFormat(dst, nullptr));
  EXPECT_GE(capture.Count(TRACE_LEVEL_ERROR), 2u);
  EXPECT_EQ(W(dst), TEXT("name=1 name"));
}

// The arguments point into the destination's own buffer, so a formatter that cleared or regrew
// that buffer before reading them would lose the text. Two lengths are tried so that short and
// long results are both covered: a start of 2 grows to 6 and then 8 characters, a start of 300 to
// 900 and then 902.
TEST(StringConvert, FormatsTheDestinationsOwnText) {
  for (int length : {2, 300}) {
    const qv::WString start(static_cast<size_t>(length), TEXT('q'));
    CStringW dst(start.c_str());
    EXPECT_TRUE(CStringConvert::AppendFormat(dst, TEXT("%s%s"), dst.GetString(), dst.GetString()));
    EXPECT_EQ(W(dst), start + start + start);
    EXPECT_TRUE(CStringConvert::Format(dst, TEXT("<%s>"), dst.GetString()));
    EXPECT_EQ(W(dst), TEXT("<") + start + start + start + TEXT(">"));
  }
}

TEST(StringConvert, FormatPathJoinsWithExactlyOneBackslash) {
  // Backslashes at the end of the folder and the start of the name are dropped, then one is put
  // between them. A folder that is null, empty or nothing but backslashes becomes ".", so the
  // result is relative to the current folder and not to the root of the drive.
  struct {
    const WCHAR* dir;
    const WCHAR* name;
    qv::WString want;
  } cases[] = {
      {TEXT("C:\\dir\\\\"), TEXT("\\file.txt"), TEXT("C:\\dir\\file.txt")},
      {TEXT("C:\\dir"), TEXT("file.txt"), TEXT("C:\\dir\\file.txt")},
      {TEXT(""), TEXT("\\\\file.txt"), TEXT(".\\file.txt")},
      {nullptr, TEXT("file.txt"), TEXT(".\\file.txt")},
      {TEXT("\\\\"), TEXT("file.txt"), TEXT(".\\file.txt")},
  };
  for (const auto& c : cases) {
    CStringW dst;
    EXPECT_TRUE(CStringConvert::FormatPath(dst, c.dir, TEXT("%s"), c.name));
    EXPECT_EQ(W(dst), c.want);
  }
  CStringW dst;
  // The leading backslash may also come from the format text itself, and %03d turns 7 into 007.
  EXPECT_TRUE(CStringConvert::FormatPath(dst, TEXT("D:\\logs\\"), TEXT("\\log%03d.txt"), 7));
  EXPECT_EQ(W(dst), TEXT("D:\\logs\\log007.txt"));
}

TEST(StringConvert, AppendPathJoinsWithExactlyOneBackslash) {
  CStringW path;
  // Unlike FormatPath, an empty path gets no "." in front: the result is "\name", which starts at
  // the root. Callers that want a relative path must not pass an empty one here.
  EXPECT_TRUE(CStringConvert::AppendPath(path, TEXT("name")));
  EXPECT_EQ(W(path), TEXT("\\name"));
  path = TEXT("C:\\a\\\\");
  EXPECT_TRUE(CStringConvert::AppendPath(path, TEXT("\\\\b")));
  EXPECT_EQ(W(path), TEXT("C:\\a\\b"));
}

TEST(StringConvert, ConvertsThroughTheAnsiCodePage) {
  CStringA narrow("stale");
  // The expected bytes are UTF-8, so this test needs a process whose ANSI code page is UTF-8. The
  // two accented letters take two bytes each, and U+1F511, a surrogate pair in the wide string,
  // becomes one four-byte sequence.
  EXPECT_TRUE(CStringConvert::ToAnsi(TEXT("gr\u00fc\u00df \U0001F511"), narrow));
  EXPECT_STREQ(narrow.GetString(), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x94\x91");
  CStringW wide(TEXT("stale"));
  EXPECT_TRUE(CStringConvert::ToWide(narrow.GetString(), wide));
  EXPECT_EQ(W(wide), TEXT("gr\u00fc\u00df \U0001F511"));
  EXPECT_TRUE(CStringConvert::ToAnsi(nullptr, narrow));
  EXPECT_TRUE(narrow.IsEmpty());
  EXPECT_TRUE(CStringConvert::ToWide(nullptr, wide));
  EXPECT_TRUE(wide.IsEmpty());
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD and the call still succeeds, so
  // a true result does not mean that the input was well formed.
  EXPECT_TRUE(CStringConvert::ToWide("bad \xff", wide));
  EXPECT_EQ(W(wide), TEXT("bad \uFFFD"));
}

TEST(StringConvert, CopyToBufferCountsTwoBytesPerCharacter) {
  CStringW s(TEXT("abc"));
  WCHAR buf[8];
  // The fill pattern makes untouched characters read as 0x5555, which shows both that a refused
  // copy wrote nothing and that a successful one stopped at its terminator.
  memset(buf, 0x55, sizeof buf);
  // The size is in bytes and includes the terminator: "abc" needs (3 + 1) * 2 = 8. Six bytes would
  // hold the letters alone, so the call fails and hands back 8 through the same variable.
  size_t bytes = 6;
  EXPECT_FALSE(CStringConvert::CopyToBuffer(s, buf, &bytes));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(buf[0], 0x5555);  // nothing copied
  bytes = 8;
  EXPECT_TRUE(CStringConvert::CopyToBuffer(s, buf, &bytes));
  EXPECT_EQ(qv::WString(buf), TEXT("abc"));
  EXPECT_EQ(buf[4], 0x5555);  // no byte past the terminator
  // Even an empty string needs room for its terminator, and two bytes are exactly enough.
  bytes = 2;
  EXPECT_TRUE(CStringConvert::CopyToBuffer(CStringW(), buf, &bytes));
  EXPECT_EQ(buf[0], 0);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // A null buffer is an error and not a size query: the count comes back as 0 instead of the 8
  // bytes needed, and one error is traced.
  bytes = 100;
  EXPECT_FALSE(CStringConvert::CopyToBuffer(s, nullptr, &bytes));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 1u);
  char narrow[4];
  bytes = 4;
  EXPECT_TRUE(CStringConvert::CopyToBufferA(CStringA("abc"), narrow, &bytes));
  EXPECT_STREQ(narrow, "abc");
  // Narrow text takes one byte per character, so "abc" needs 4 and a size of 3 is refused.
  bytes = 3;
  EXPECT_FALSE(CStringConvert::CopyToBufferA(CStringA("abc"), narrow, &bytes));
  EXPECT_EQ(bytes, 4u);
}

TEST(StringConvert, GuidFromString) {
  GUID g{};
  EXPECT_EQ(CStringConvert::GuidFromString(TEXT("{4FE3F2A4-9FC2-46FF-819D-A5EE7755247A}"), &g), S_OK);
  EXPECT_EQ(g.Data1, 0x4FE3F2A4u);
  qvp::CTraceCapture capture(TRACE_LEVEL_ERROR);
  // Empty, null and malformed text all give the same result code, with one traced error for each
  // call.
  EXPECT_EQ(CStringConvert::GuidFromString(TEXT(""), &g), E_INVALIDARG);
  EXPECT_EQ(CStringConvert::GuidFromString(nullptr, &g), E_INVALIDARG);
  EXPECT_EQ(CStringConvert::GuidFromString(TEXT("{not-a-guid}"), &g), E_INVALIDARG);
  EXPECT_EQ(capture.Count(TRACE_LEVEL_ERROR), 3u);
}

// An inner manager that records the text each block holds when it is handed back.
class CRecordingMgr final : public IAtlStringMgr {
 public:
  CStringData* Allocate(int n, int size) noexcept override { return AtlGetStringManager()->Allocate(n, size); }
  // The text has to be copied out before the block is released. The length field counts
  // characters, so the doubling fits wide text only.
  void Free(CStringData* data) noexcept override {
    freedText.assign(static_cast<char*>(data->data()), static_cast<size_t>(data->nDataLength) * 2);
    AtlGetStringManager()->Free(data);
  }
  // Recording comes before the failure check, so the text is captured whether or not the
  // reallocation then succeeds.
  CStringData* Reallocate(CStringData* data, int n, int size) noexcept override {
    reallocatedText.assign(static_cast<char*>(data->data()), static_cast<size_t>(data->nDataLength) * 2);
    return failReallocate ? nullptr : AtlGetStringManager()->Reallocate(data, n, size);
  }
  CStringData* GetNilString() noexcept override { return AtlGetStringManager()->GetNilString(); }
  IAtlStringMgr* Clone() noexcept override { return this; }

  std::string freedText;
  std::string reallocatedText;
  bool failReallocate = false;
};

// Fills a block by hand, without a string object around it. The length must be set here because
// the recorder relies on it to know how many bytes to keep; no terminator is written, so readers
// must pass the length themselves.
CStringData* NewText(IAtlStringMgr& mgr, const qv::WString& text) {
  CStringData* data = mgr.Allocate(static_cast<int>(text.size()), 2);
  memcpy(data->data(), text.data(), text.size() * 2);
  data->nDataLength = static_cast<int>(text.size());
  return data;
}

TEST(ZeroingStringMgr, WipesTextBeforeFreeAndAcrossReallocation) {
  CRecordingMgr inner;
  qv::CZeroingStringMgr mgr(true, &inner);
  CStringData* data = NewText(mgr, TEXT("secret"));
  // The block must name the zeroing manager as its owner, not the inner one that allocated it.
  // Release goes through this pointer, and with the inner manager there the text would be freed
  // without being wiped.
  EXPECT_EQ(data->pStringMgr, &mgr);
  data = mgr.Reallocate(data, 64, 2);
  ASSERT_NE(data, nullptr);
  // Six characters of two bytes make the 12 zero bytes. The old block is already blank when the
  // inner manager gets it, yet the next check finds "secret" in the new one, so the text has to
  // survive outside the block in the meantime.
  EXPECT_EQ(inner.reallocatedText, std::string(12, '\0'));  // wiped before the inner manager saw it
  EXPECT_EQ(qv::WString(static_cast<WCHAR*>(data->data()), 6), TEXT("secret"));
  // The owner is checked again because the block has been through the inner manager, and the wipe
  // on Release depends on it.
  EXPECT_EQ(data->pStringMgr, &mgr);
  data->Release();  // comes back through the zeroing manager
  EXPECT_EQ(inner.freedText, std::string(12, '\0'));
}

TEST(ZeroingStringMgr, FailedReallocationKeepsTheText) {
  CRecordingMgr inner;
  inner.failReallocate = true;
  qv::CZeroingStringMgr mgr(true, &inner);
  CStringData* data = NewText(mgr, TEXT("secret"));
  // On failure the caller still owns the old block with its text intact, so the result must not
  // overwrite the only pointer to it. The Free at the end relies on that.
  EXPECT_EQ(mgr.Reallocate(data, 64, 2), nullptr);
  EXPECT_EQ(qv::WString(static_cast<WCHAR*>(data->data()), 6), TEXT("secret"));
  mgr.Free(data);
}

TEST(ZeroingStringMgr, NilStringAndProcessInstances) {
  qv::CZeroingStringMgr& wide = qv::CZeroingStringMgr::Wide();
  // The nil string also names the zeroing manager as its owner, so strings that start empty
  // allocate through that manager once they grow.
  CStringData* nil = wide.GetNilString();
  EXPECT_EQ(nil->pStringMgr, &wide);
  EXPECT_EQ(nil->nDataLength, 0);
  nil->Release();
  nil->Release();  // the nil string outlives every release
  EXPECT_EQ(wide.Clone(), &wide);
  CStringData* data = qv::CZeroingStringMgr::Narrow().Allocate(4, 1);
  ASSERT_NE(data, nullptr);
  data->Release();
}

}  // namespace
