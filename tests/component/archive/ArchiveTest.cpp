/*
 * Checks the archive's saved format byte for byte and the way reads, writes and windows behave at
 * their limits. Expected bytes are spelled out in hex; they are compared with what a writing
 * archive leaves in a memory stream, or fed to a reading archive through CReader. An item is one
 * type byte followed by its value, with a 4-byte little-endian length in between where the size
 * varies. The failure tests share one rule: a refused item leaves the archive's position and byte
 * count where they were before it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ArchiveTestUtil.h"
#include "qvArchive.h"
#include "qvDummyArchive.h"
#include "qvMemoryArchive.h"
#include "qvPersist.h"
#include "qvStreamArchive.h"
#include "qvValueNesting.h"

using qv::ArchiveItemType;
using qv::ArchiveMode;
using qv::CArchive;
using qv::CObjectPtr;
using qv::CStreamArchive;
using qv::IDataStream;
using qvtest::Bytes;
using qvtest::Hex;
using qvtest::NewStream;
using qvtest::Written;

namespace {

// A VARIANT that clears itself.
struct CVar : VARIANT {
  CVar() { VariantInit(this); }
  ~CVar() { VariantClear(this); }
  // A bitwise copy would make two destructors free the same BSTR or array.
  CVar(const CVar&) = delete;
  CVar& operator=(const CVar&) = delete;
};

// A stream archive reading `bytes`, and the stream under it.
struct CReader {
  explicit CReader(const Bytes& bytes) : stream(NewStream(bytes)), archive(ArchiveMode::Read) {
    EXPECT_TRUE(archive.Attach(stream));
  }
  uint64_t Position() {
    uint64_t p = 0;
    EXPECT_TRUE(archive.GetPosition(&p));
    return p;
  }
  // Declared before the archive so that it is made first and outlives it.
  CObjectPtr<IDataStream> stream;
  CStreamArchive archive;
};

// The caller owns the result; the tests put it into a CVar, whose VariantClear destroys it.
SAFEARRAY* NewArray(VARTYPE vt, ULONG count, LONG lower = 0) {
  SAFEARRAYBOUND bound = {count, lower};
  return SafeArrayCreate(vt, 1, &bound);
}

}  // namespace

// String lengths count bytes including the terminator: 1 for an empty narrow string, 2 for an
// empty wide one, and 6 for the wide "ab", which is three characters of two bytes.
TEST(Archive, ItemsAreEncodedByteForByte) {
  EXPECT_EQ(Written([](CArchive& a) { a.WriteStringA(""); }), Hex("07 01 00 00 00 00"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteStringW(TEXT("")); }), Hex("08 02 00 00 00 00 00"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteStringW(TEXT("ab")); }), Hex("08 06 00 00 00 61 00 62 00 00 00"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteLong(1); }), Hex("06 01 00 00 00"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteBool(1); }), Hex("0A 01"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteInt64(-2); }), Hex("0E FE FF FF FF FF FF FF FF"));
  EXPECT_EQ(Written([](CArchive& a) { a.WriteWORD(0x1234); }), Hex("02 34 12"));
  EXPECT_EQ(Written([](CArchive& a) { a.Write(ArchiveItemType::Binary, nullptr, 0); }), Hex("09 00 00 00 00"));
  // The first three fields are stored little-endian, so 3F05A321 becomes 21 A3 05 3F, while the
  // last eight bytes keep their order.
  GUID g = {0x3F05A321, 0x43B7, 0x4578, {0x93, 0xC8, 0xCD, 0xC5, 0xF6, 0x4A, 0x14, 0x9A}};
  EXPECT_EQ(Written([&](CArchive& a) { a.Write(ArchiveItemType::Guid, &g, 16); }),
            Hex("0F 21 A3 05 3F B7 43 78 45 93 C8 CD C5 F6 4A 14 9A"));
}

TEST(Archive, ByteCountCoversEveryItemWrittenOrRead) {
  qv::CDummyArchive dummy;
  dummy.WriteLong(1);
  dummy.WriteStringA("abc");
  dummy.WriteBool(0);
  // Long is 1 type byte + 4; "abc" is 1 + 4 for the length + 4 with its terminator; Bool is 1 + 1.
  // The sum is 16, which the refused write below must not change.
  EXPECT_EQ(dummy.GetByteCount(), 5u + 9u + 2u);
  EXPECT_FALSE(dummy.Write(ArchiveItemType::Long, "xy", 2)) << "a fixed item carries its own size";
  EXPECT_EQ(dummy.GetByteCount(), 16u);

  // A Long of 5 bytes, then a string item of 5 + 2 bytes, which makes the 12 counted below.
  CReader r(Hex("06 01 00 00 00 07 02 00 00 00 61 00"));
  int32_t v = 0;
  ASSERT_TRUE(r.archive.ReadLong(&v));
  CStringA s;
  ASSERT_TRUE(r.archive.ReadStringA(s));
  EXPECT_EQ(s, "a");
  EXPECT_EQ(r.archive.GetByteCount(), 12u);
  EXPECT_FALSE(r.archive.ReadLong(&v)) << "nothing left";
  EXPECT_EQ(r.archive.GetByteCount(), 12u);
}

TEST(Archive, FailedReadLeavesTheItemToBeReadAgain) {
  // A DWORD item at 0 to 4, then a Binary item at 5 whose length 0x10 announces 16 bytes.
  CReader r(Hex("03 05 00 00 00") + Hex("09 10 00 00 00") + Bytes(16, 0xAB));
  int32_t l = 0;
  EXPECT_FALSE(r.archive.ReadLong(&l)) << "a DWORD item is no Long";
  EXPECT_EQ(r.Position(), 0u);
  uint32_t dw = 0;
  ASSERT_TRUE(r.archive.ReadDWORD(&dw));
  EXPECT_EQ(dw, 5u);

  uint8_t buffer[16];
  uint32_t n = 99;
  // One byte too small: the call fails but reports the needed size, so a caller can retry with a
  // larger buffer, as the last read does with 16.
  EXPECT_FALSE(r.archive.ReadBinary(buffer, 15, &n));
  EXPECT_EQ(n, 16u) << "the size needed";
  EXPECT_EQ(r.Position(), 5u);
  EXPECT_FALSE(r.archive.Read(ArchiveItemType::StringA, buffer, 16, &n));
  EXPECT_EQ(n, 0u) << "another type tells no length";
  EXPECT_TRUE(r.archive.ReadBinary(buffer, 16, &n));
  EXPECT_EQ(buffer[15], 0xAB);

  uint32_t type = 0;
  // Both items, 5 + 21 bytes, are consumed, so there is no header left to peek at.
  EXPECT_FALSE(r.archive.PeekItem(&type, &n));
  CStreamArchive writer(ArchiveMode::Write);
  EXPECT_FALSE(writer.ReadDWORD(&dw)) << "no stream";
  EXPECT_FALSE(writer.Attach(nullptr));
}

TEST(Archive, ModeAndItemTables) {
  CReader r(Hex("06 01 00 00 00"));
  EXPECT_FALSE(r.archive.WriteLong(1)) << "an archive that reads does not write";
  EXPECT_FALSE(qv::CDummyArchive().ReadLong(nullptr)) << "nor the other way";
  // These types have one set size and carry no length. In the second list, 7, 8, 9 and 11 are the
  // string, binary and VARIANT items, which store a length; 0 and 17 lie outside the range of
  // types.
  for (uint32_t t : {1u, 2u, 3u, 4u, 5u, 6u, 10u, 12u, 13u, 14u, 15u, 16u}) {
    EXPECT_TRUE(CArchive::IsFixedSizeItem(t)) << t;
    EXPECT_NE(CArchive::GetItemSize(t), 0u) << t;
  }
  for (uint32_t t : {0u, 7u, 8u, 9u, 11u, 17u}) {
    EXPECT_FALSE(CArchive::IsFixedSizeItem(t)) << t;
    EXPECT_EQ(CArchive::GetItemSize(t), 0u) << t;
  }
  EXPECT_FALSE(qv::CPersist::Write(1, nullptr));
}

TEST(Archive, VariantArrayAndStringBodies) {
  CVar array;
  array.vt = VT_ARRAY | VT_VARIANT;
  array.parray = NewArray(VT_VARIANT, 2);
  // SafeArrayCreate zeroes the elements, so each starts as VT_EMPTY and can be filled in place.
  auto* elements = static_cast<VARIANT*>(array.parray->pvData);
  elements[0].vt = VT_I4;
  elements[0].lVal = 1;
  elements[1].vt = VT_I4;
  elements[1].lVal = -1;
  // Length 0x12 is 18: 2 bytes for the type 0x200C (VT_ARRAY | VT_VARIANT), 4 for the count, and
  // two elements of 6 bytes, each its own type and a 4-byte value.
  Bytes expected = Hex("0B 12 00 00 00 0C 20 02 00 00 00 03 00 01 00 00 00 03 00 FF FF FF FF");
  ASSERT_EQ(Written([&](CArchive& a) { EXPECT_TRUE(a.WriteVariant(array)); }), expected);

  CReader r(expected);
  CVar back;
  ASSERT_TRUE(r.archive.ReadVariant(&back));
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(static_cast<VARIANT*>(back.parray->pvData)[1].lVal, -1);
  EXPECT_EQ(r.archive.GetByteCount(), expected.size());

  // A NULL BSTR is written with length 0 and comes back as an empty, non-NULL string.
  CVar nullText;
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  Bytes bstr = Written([&](CArchive& a) { EXPECT_TRUE(a.WriteVariant(nullText)); });
  // The body is 6 bytes: the type 08 00 and a 4-byte length of zero, with no text and no
  // terminator.
  EXPECT_EQ(bstr, Hex("0B 06 00 00 00 08 00 00 00 00 00"));
  CReader rb(bstr);
  CVar text;
  ASSERT_TRUE(rb.archive.ReadVariant(&text));
  ASSERT_EQ(text.vt, VT_BSTR);
  ASSERT_NE(text.bstrVal, nullptr);
  EXPECT_EQ(SysStringByteLen(text.bstrVal), 0u);

  // DECIMAL fills the whole VARIANT, so its first bytes repeat the type.
  CVar dec;
  dec.decVal.Lo64 = 5;
  // The type shares its storage with the reserved first word of DECIMAL, so it is set on the
  // VARIANT itself and not through decVal.
  dec.vt = VT_DECIMAL;
  Bytes decimal = Written([&](CArchive& a) { EXPECT_TRUE(a.WriteVariant(dec)); });
  // 5 bytes of item header, then 2 for the type and 16 for the whole DECIMAL.
  ASSERT_EQ(decimal.size(), 5u + 18u);
  EXPECT_EQ(Bytes(decimal.begin() + 5, decimal.begin() + 9), Hex("0E 00 0E 00"));
  CReader rd(decimal);
  CVar decBack;
  ASSERT_TRUE(rd.archive.ReadVariant(&decBack));
  EXPECT_EQ(decBack.vt, VT_DECIMAL);
  EXPECT_EQ(decBack.decVal.Lo64, 5u);
}

TEST(Archive, EmptyByteArrayReadsBackAsEmpty) {
  CVar bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
  Bytes saved = Written([&](CArchive& a) { EXPECT_TRUE(a.WriteVariant(bytes)); });
  // Type 0x2011 (VT_ARRAY | VT_UI1) and a count of zero, so the length is 2 + 4 = 6 and no data
  // follows.
  EXPECT_EQ(saved, Hex("0B 06 00 00 00 11 20 00 00 00 00"));
  CReader r(saved);
  CVar back;
  ASSERT_TRUE(r.archive.ReadVariant(&back));
  ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(back.parray->rgsabound[0].cElements, 0u);
}

TEST(Archive, VariantsThatCannotBeSavedLeaveThePositionUnchanged) {
  struct CCase {
    const char* name;
    VARTYPE vt;
  };
  for (CCase c : {CCase{"VT_CY", VT_CY}, CCase{"VT_NULL", VT_NULL}, CCase{"VT_ERROR", VT_ERROR},
                  CCase{"VT_DISPATCH", VT_DISPATCH}, CCase{"VT_UNKNOWN", VT_UNKNOWN},
                  CCase{"VT_BYREF|VT_I4", VT_BYREF | VT_I4}, CCase{"VT_ARRAY|VT_I4", VT_ARRAY | VT_I4}}) {
    // A plain VARIANT rather than CVar: the type is only a label here, with no payload to free.
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;  // payloads stay null: none of them is touched
    auto stream = NewStream(Hex("06 01 00 00 00"));
    // Starts behind an existing item, so a position restored to 5 can be told from one reset to 0.
    stream->SetPosition(5);
    CStreamArchive archive(ArchiveMode::Write);
    ASSERT_TRUE(archive.Attach(stream));
    EXPECT_FALSE(archive.WriteVariant(v)) << c.name;
    uint64_t p = 0;
    archive.GetPosition(&p);
    EXPECT_EQ(p, 5u) << c.name;
    EXPECT_EQ(archive.GetByteCount(), 0u) << c.name;
  }
  CVar shifted;
  shifted.vt = VT_ARRAY | VT_UI1;
  // The format stores an element count but no lower bound, so an array starting at 1 could not be
  // restored as it was.
  shifted.parray = NewArray(VT_UI1, 2, 1);
  EXPECT_FALSE(CArchive::CanPersistVariant(shifted)) << "lower bound 1";
}

TEST(Archive, CraftedInputIsRefusedWithoutAllocating) {
  struct CCase {
    const char* name;
    Bytes bytes;
  };
  // Each case has a length or type that its data contradicts. The first string claims 0x7FFFFFFF
  // bytes and has one; the short VARIANT item claims 2 bytes where type 3 (VT_I4) needs 2 + 4.
  // Type 0x4003 is VT_BYREF | VT_I4, a pointer that has no meaning in saved data.
  const CCase cases[] = {
      {"string length beyond the data", Hex("07 FF FF FF 7F 61")},
      {"wide string of odd length", Hex("08 03 00 00 00 61 00 00")},
      {"binary length beyond the data", Hex("09 00 00 00 80 01 02")},
      {"variant item longer than its body", Hex("0B 10 00 00 00 03 00 01 00 00 00")},
      {"variant body longer than its item", Hex("0B 02 00 00 00 03 00 01 00 00 00")},
      {"BSTR length beyond the data", Hex("0B 0A 00 00 00 08 00 00 00 00 F0 41 42 43 44")},
      {"byte array count beyond the data", Hex("0B 0A 00 00 00 11 20 FF FF FF FF 01 02 03 04")},
      {"VARIANT array count beyond the data", Hex("0B 0A 00 00 00 0C 20 FF FF FF 3F 00 00 00 00")},
      {"object in a VARIANT", Hex("0B 0A 00 00 00 0D 00 04 00 00 00 01 02 03 04")},
      {"dispatch object in a VARIANT", Hex("0B 0A 00 00 00 09 00 04 00 00 00 01 02 03 04")},
      {"by-reference VARIANT", Hex("0B 06 00 00 00 03 40 01 00 00 00")},
      {"truncated header", Hex("0B 06 00")},
  };
  for (const CCase& c : cases) {
    CReader r(c.bytes);
    CVar v;
    CStringA a;
    CStringW w;
    qv::CMemory m;
    // The type byte selects the matching read, so the refusal comes from the bad content and not
    // from a type mismatch.
    bool read = c.bytes[0] == 7   ? r.archive.ReadStringA(a)
                : c.bytes[0] == 8 ? r.archive.ReadStringW(w)
                : c.bytes[0] == 9 ? r.archive.ReadBinary(m)
                                  : r.archive.ReadVariant(&v);
    EXPECT_FALSE(read) << c.name;
    EXPECT_EQ(r.Position(), 0u) << c.name;
    EXPECT_EQ(r.archive.GetByteCount(), 0u) << c.name;
    // A failed read must not hand back a half-built value; in the string and binary cases the
    // VARIANT was never passed in.
    EXPECT_EQ(v.vt, VT_EMPTY) << c.name;
  }
}

TEST(Archive, NestedVariantArraysStopAtTheDepthLimit) {
  // Each level: a VARIANT array of one element, the innermost an empty VARIANT.
  auto nested = [](uint32_t depth) {
    Bytes body;
    // Each level adds 6 bytes: type 0x200C and a count of 1. The single element is the next level,
    // so depth 1 gives 8 bytes with the empty VARIANT at the end.
    for (uint32_t i = 0; i < depth; ++i) {
      body = body + Hex("0C 20 01 00 00 00");
    }
    body = body + Hex("00 00");
    uint32_t length = static_cast<uint32_t>(body.size());
    // Only the low two length bytes are filled, so a body must stay below 65536 bytes; depth 5000
    // gives 30002.
    Bytes item = {0x0B, uint8_t(length), uint8_t(length >> 8), 0, 0};
    return item + body;
  };
  CReader ok(nested(qv::MAX_VALUE_NESTING));
  CVar v;
  EXPECT_TRUE(ok.archive.ReadVariant(&v));
  CReader deep(nested(qv::MAX_VALUE_NESTING + 1));
  CVar w;
  EXPECT_FALSE(deep.archive.ReadVariant(&w));
  // Far beyond the limit, where reading every level by recursion could exhaust the stack.
  CReader veryDeep(nested(5000));
  EXPECT_FALSE(veryDeep.archive.ReadVariant(&w));
}

TEST(Archive, StreamIsLeftAfterTheFurthestByteReached) {
  // A stream of 20 bytes: the fourth item fails after its type byte and length were written.
  qv::CDummyArchive space;
  CObjectPtr<IDataStream> stream;
  ASSERT_TRUE(space.CreateStream(20, true, stream.Receive()));
  {
    CStreamArchive archive(ArchiveMode::Write);
    ASSERT_TRUE(archive.Attach(stream));
    archive.WriteLong(1);
    archive.WriteLong(2);
    archive.WriteLong(3);
    // Three Longs fill 15 of the 20 bytes. The type byte and length take the last 5, leaving no
    // room for the ten data bytes.
    EXPECT_FALSE(archive.Write(ArchiveItemType::Binary, "0123456789", 10));
    uint64_t p = 0;
    archive.GetPosition(&p);
    EXPECT_EQ(p, 15u) << "the archive is back at the start of the item";
    EXPECT_EQ(archive.GetByteCount(), 15u);
  }
  // Read after the block because the archive is gone by then; its own position was 15, but the
  // stream keeps the furthest point reached.
  EXPECT_EQ(qvtest::Position(stream), 20u) << "the stream stands after the header that was written";
}

TEST(Archive, WritableWindowsGrowTheStreamByTheirLength) {
  struct CCase {
    uint64_t position;
    uint64_t sizeAfter;
  };
  // At 100 the window lies wholly past the end and adds 10. At 95 it overlaps the last 5 bytes,
  // yet the stream still grows by the full 10, to 110 and not 105. At 40 it fits inside, so the
  // size stays.
  for (CCase c : {CCase{100, 110}, CCase{95, 110}, CCase{40, 100}}) {
    auto stream = NewStream(Bytes(100, 0));
    stream->SetPosition(c.position);
    CStreamArchive archive(ArchiveMode::Write);
    ASSERT_TRUE(archive.Attach(stream));
    CObjectPtr<IDataStream> window;
    ASSERT_TRUE(archive.CreateStream(10, true, window.Receive()));
    uint64_t size = 0;
    stream->GetSize(&size);
    EXPECT_EQ(size, c.sizeAfter) << c.position;
  }
  // A read-only window never grows it.
  auto stream = NewStream(Bytes(100, 0));
  stream->SetPosition(95);
  CStreamArchive reader(ArchiveMode::Read);
  ASSERT_TRUE(reader.Attach(stream));
  CObjectPtr<IDataStream> window;
  // Only 5 bytes remain after position 95, so a window of 10 is refused instead of shortened.
  EXPECT_FALSE(reader.CreateStream(10, false, window.Receive()));
}

TEST(Archive, WindowsStayInsideTheirLength) {
  auto stream = NewStream();
  CObjectPtr<IDataStream> window;
  {
    CStreamArchive archive(ArchiveMode::Write);
    ASSERT_TRUE(archive.Attach(stream));
    ASSERT_TRUE(archive.BeginItemStream(4, window.Receive()));
    // The header's 5 bytes and the 4 reserved ones count as soon as the window opens, before
    // anything is written to it.
    EXPECT_EQ(archive.GetByteCount(), 9u);
  }
  // The window is used after its archive has gone. Its size is fixed, since the item's length of 4
  // is already in the stream.
  EXPECT_FALSE(window->SetSize(8));
  EXPECT_TRUE(window->Write("ab", 2));
  // A write that does not fit is refused whole: the bytes compared below still end in 00 00.
  EXPECT_FALSE(window->Write("cde", 3)) << "two bytes left";
  // Position 4, just behind the last byte, is allowed; 5 is outside.
  EXPECT_TRUE(window->SetPosition(4));
  EXPECT_FALSE(window->SetPosition(5));
  EXPECT_EQ(qvtest::StreamBytes(stream), Hex("09 04 00 00 00 61 62 00 00"));

  CReader r(qvtest::StreamBytes(stream));
  CObjectPtr<IDataStream> in;
  ASSERT_TRUE(r.archive.OpenItemStream(in.Receive()));
  char buffer[4];
  EXPECT_TRUE(in->Read(buffer, 4));
  EXPECT_EQ(buffer[1], 'b');
  // Opening the window takes the whole item, 5 + 4 bytes, so the next read would start behind it.
  EXPECT_EQ(r.Position(), 9u);
  EXPECT_EQ(r.archive.GetByteCount(), 9u);
  CReader notBinary(Hex("07 01 00 00 00 00"));
  EXPECT_FALSE(notBinary.archive.OpenItemStream(in.Receive()));
  EXPECT_EQ(notBinary.Position(), 0u);
}

TEST(Archive, MemoryArchiveRoundTrip) {
  qv::CMemoryArchive writer(ArchiveMode::Write);
  ASSERT_TRUE(writer.WriteLong(7));
  ASSERT_TRUE(writer.WriteStringW(TEXT("x")));
  qv::CMemoryArchive reader(ArchiveMode::Read);
  // Only the bytes are copied; the reader keeps its own position and starts at the first item.
  reader.GetMemory().CopyFrom(writer.GetMemory());
  int32_t v = 0;
  CStringW s;
  EXPECT_TRUE(reader.ReadLong(&v));
  EXPECT_TRUE(reader.ReadStringW(s));
  EXPECT_EQ(v, 7);
  EXPECT_EQ(s, TEXT("x"));
  // Both items are used up, so a third read fails at the end of the memory.
  EXPECT_FALSE(reader.ReadLong(&v));
}
