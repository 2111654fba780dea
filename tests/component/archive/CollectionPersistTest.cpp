/*
 * Checks the saved bytes of key/value and index collections against hand-written forms and loads
 * such forms back. Expected bytes are joined from START, Dword items and hex text, so a case can
 * spoil one chosen place of an otherwise good form. An item is a tag byte and its payload, with a
 * little-endian length first where the payload varies in size; a value is 01, its kind, then the
 * items that kind needs. Several tests take two routes, in place and streamed, and expect the same
 * bytes and the same failures from both. Each test creates its own collections.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ArchiveTestUtil.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvModuleState.h"
#include "qvStringObject.h"
#include "qvValueNesting.h"
#include "qvWString.h"

using qv::CObjectPtr;
using qv::IIndexValueCollection;
using qv::IKeyValueCollection;
using qv::ValueType;
using qvtest::Bytes;
using qvtest::Hex;
using qvtest::LoadBytes;
using qvtest::SaveBytes;

namespace {

// Attach takes over the reference that Create hands out, so the collection goes away with its last
// holder.
CObjectPtr<IKeyValueCollection> NewKv() {
  CObjectPtr<IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  return kv;
}

CObjectPtr<IIndexValueCollection> NewIndex() {
  CObjectPtr<IIndexValueCollection> list;
  list.Attach(qv::CIndexValueCollectionImpl::Create());
  return list;
}

// Fourteen bytes: a version item of 5, two 0A items of 2 each (the item a Bool value also uses),
// and a second version item of 5. The two versions are checked separately on load.
const Bytes START = Hex("06 01 00 00 00 0A 01 0A 00 06 01 00 00 00");  // value collection start, version
// Item 09 with length 0x10 = 16, then the class id under which a nested key/value collection is
// saved.
const Bytes KV_CLASS = Hex("09 10 00 00 00 91 D8 58 99 19 C3 6C 4C BE B9 F9 BF B3 7E A4 93");

// Tag 3 and four little-endian bytes, so Dword(258) is 03 02 01 00 00. Counts, keys and list
// positions are all written this way.
Bytes Dword(uint32_t v) { return Bytes{3, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A key/value collection holding the collection `inner` (saved bytes) under key 1.
Bytes WrapInKv(const Bytes& inner) {
  // The length covers `inner` alone. An empty collection is START plus Dword(0), 14 + 5 = 19
  // bytes, which gives the header 09 13 00 00 00. Feeding the result back in adds one level of
  // nesting per call.
  uint32_t n = static_cast<uint32_t>(inner.size());
  Bytes header = {9, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  return START + Dword(1) + Dword(1) + Hex("01 11") + KV_CLASS + header + inner;
}

}  // namespace

TEST(KeyValuePersist, SavedFormIsByteExact) {
  auto kv = NewKv();
  EXPECT_EQ(SaveBytes(kv), START + Dword(0));
  kv->SetLong(7, -1);
  Bytes saved = SaveBytes(kv);
  // Key 7 is followed by the value: marker 01, kind 06, then item tag 06 with -1 as four FF bytes.
  // Kinds and item tags are numbered separately and agree here by chance of the type: a DWORD
  // value has kind 07 but item tag 03.
  EXPECT_EQ(saved, Hex("06 01 00 00 00 0A 01 0A 00 06 01 00 00 00 03 01 00 00 00 03 07 00 00 00 01 06 06 FF FF FF FF"));
  uint64_t size = 0;
  EXPECT_TRUE(qvtest::Persistable(kv)->GetSizeMax(&size));
  // START takes 14 bytes, the count 5, the key 5, marker and kind 2, and the Long item 5.
  EXPECT_EQ(size, 31u);

  // An Object value: its kind, its class id, then its own saved form in a Binary item.
  auto holder = NewKv();
  CObjectPtr<qv::IString> text;
  text.Attach(qv::CStringImpl::CreateW(TEXT("abc")));
  holder->SetObject(1, text);
  Bytes object = SaveBytes(holder);
  Bytes expected = Hex(
      "01 11 09 10 00 00 00 21 A3 05 3F B7 43 78 45 93 C8 CD C5 F6 4A 14 9A 09 17 00 00 00 06 01 00 00 00 06 02 00 00 "
      "00 08 08 00 00 00 61 00 62 00 63 00 00 00");
  // Marker and kind take 2 bytes, the class id item 21, the Binary header 5, and the text's own
  // form 0x17 = 23: version 5, text kind 5, item header 5, and 8 for three two-byte characters
  // with their NUL.
  ASSERT_EQ(expected.size(), 51u);
  EXPECT_EQ(object, START + Dword(1) + Dword(1) + expected);
}

TEST(KeyValuePersist, EveryKindComesBackUnchanged) {
  auto kv = NewKv();
  GUID g = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  qv::Block16 block{};
  block.bytes[15] = 0x55;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(TEXT("variant"));
  auto inner = NewKv();
  inner->SetStringA(1, "nested");
  // The list holds a collection and is itself stored under key 18, so the saved form has objects
  // inside objects.
  auto list = NewIndex();
  list->AddDouble(2.5);
  list->AddObject(inner);
  CObjectPtr<qv::IString> text;
  text.Attach(qv::CStringImpl::CreateA("text object"));

  kv->SetBool(1, true);
  kv->SetChar(2, -3);
  kv->SetBYTE(3, 200);
  kv->SetShort(4, -300);
  kv->SetWORD(5, 60000);
  kv->SetLong(6, -70000);
  kv->SetDWORD(7, 0xFFFFFFFF);
  // The low 32 bits of this number are all zero, so a value cut to 32 bits anywhere on the way
  // would come back as 0.
  kv->SetInt64(8, -(int64_t(1) << 40));
  kv->SetUInt64(9, ~uint64_t(0));
  kv->SetDouble(10, -0.125);
  kv->SetGuid(11, &g);
  kv->SetValue16(12, &block);
  kv->SetStringA(13, "narrow");
  kv->SetStringW(14, TEXT("wide \u00e9"));
  kv->SetBinary(15, "\x01\x02\x00\x03", 4);
  kv->SetBinary(16, nullptr, 0);
  kv->SetVariant(17, &v);
  kv->SetObject(18, list);
  kv->SetObject(19, text);
  // The largest key that fits the Dword a key is saved in; the next one up makes a save fail.
  kv->SetStringA(0xFFFFFFFF, "");
  // Both settings travel with the saved form, which the checks on `back` below rely on.
  kv->SetDeepCopy(true);
  kv->SetAutoConvert(false);
  // The saves come after this, so they depend on the collection holding its own copy of the BSTR.
  VariantClear(&v);

  Bytes saved = SaveBytes(kv);
  EXPECT_EQ(qvtest::SaveBytesStreamed(kv), saved) << "items written in place are the items written one by one";
  auto streamed = NewKv();
  ASSERT_TRUE(qvtest::LoadBytesStreamed(streamed, saved));
  EXPECT_EQ(SaveBytes(streamed), saved);
  auto back = NewKv();
  ASSERT_TRUE(LoadBytes(back, saved));
  EXPECT_FALSE(qvtest::Persistable(back)->IsDirty());
  EXPECT_FALSE(qvtest::Persistable(kv)->IsDirty());
  EXPECT_EQ(SaveBytes(back), saved) << "saving what was loaded gives the same bytes";
  // Keys 1 to 19 and 0xFFFFFFFF. The entries with an empty Binary and an empty string count like
  // the others.
  EXPECT_EQ(back->GetCount(), 20u);
  EXPECT_TRUE(back->GetDeepCopy());
  EXPECT_FALSE(back->GetAutoConvert());

  bool b = false;
  int8_t c = 0;
  int64_t i64 = 0;
  double d = 0;
  GUID g2{};
  EXPECT_TRUE(back->GetBool(1, &b) && b);
  EXPECT_TRUE(back->GetChar(2, &c) && c == -3);
  EXPECT_TRUE(back->GetInt64(8, &i64) && i64 == -(int64_t(1) << 40));
  EXPECT_TRUE(back->GetDouble(10, &d) && d == -0.125);
  EXPECT_TRUE(back->GetGuid(11, &g2) && g2 == g);
  WCHAR wide[16];
  // The buffer size is passed in bytes, not characters. The text needs 14: six characters and the
  // NUL at two bytes each.
  EXPECT_TRUE(back->GetStringW(14, wide, sizeof(wide)));
  EXPECT_EQ(qv::WString(wide), TEXT("wide \u00e9"));
  // A Binary of no bytes keeps its kind across a save instead of turning into an Empty value.
  EXPECT_EQ(back->GetType(16), ValueType::Binary);
  EXPECT_EQ(back->GetSize(16), 0u);
  VARIANT v2;
  VariantInit(&v2);
  EXPECT_TRUE(back->GetVariant(17, &v2));
  EXPECT_EQ(qv::WString(v2.bstrVal), TEXT("variant"));
  VariantClear(&v2);

  CObjectPtr<qv::IObject> object;
  // The setting came back as true with the loaded bytes, so it has to be switched off here before
  // objects are taken out.
  back->SetDeepCopy(false);
  ASSERT_TRUE(back->GetObject(18, object.Receive()));
  CObjectPtr<IIndexValueCollection> list2;
  ASSERT_EQ(list2.QueryFrom(object, qv::IID_IIndexValueCollection), qv::Result::Ok);
  EXPECT_EQ(list2->GetCount(), 2u);
  CObjectPtr<IKeyValueCollection> inner2;
  ASSERT_TRUE(list2->GetObject(1, object.Receive()));
  ASSERT_EQ(inner2.QueryFrom(object, qv::IID_IKeyValueCollection), qv::Result::Ok);
  char narrow[8];
  EXPECT_TRUE(inner2->GetStringA(1, narrow, sizeof(narrow)));
  EXPECT_STREQ(narrow, "nested");
}

TEST(KeyValuePersist, KeysAbove32BitsCannotBeSaved) {
  auto kv = NewKv();
  kv->SetLong(1, 1);
  // Keys have 64 bits in memory but 32 in the saved form. This is the first key that does not fit;
  // cut to 32 bits it would turn into key 0, so the whole save is refused.
  kv->SetLong(uint64_t(1) << 32, 2);
  auto stream = qvtest::NewStream();
  auto persistable = qvtest::Persistable(kv);
  EXPECT_TRUE(persistable->IsDirty());
  EXPECT_FALSE(persistable->Save(stream));
  EXPECT_TRUE(persistable->IsDirty()) << "a failed save leaves the flag";
  // Preset to 1, so the 0 expected below must have been written by the failing call.
  uint64_t size = 1;
  EXPECT_FALSE(persistable->GetSizeMax(&size));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(persistable->Save(nullptr));
}

TEST(KeyValuePersist, LoadingRefusesWhatItCannotTrust) {
  // Seven bytes: marker, kind 06, and a Long item holding 5.
  const Bytes oneLong = Hex("01 06 06 05 00 00 00");
  struct CCase {
    const char* name;
    Bytes bytes;
    bool loads;
    int32_t value = 0;  // under key 3 when it loads
  };
  // Some refusals need the numbers. An entry takes at least 7 bytes, 5 for the key and 2 for an
  // Empty value, so a count of 0xFFFFFFFF cannot be met. The object window promises 0xFFFF bytes
  // and has none. The VARIANT's ten bytes begin with type 0x000D, VT_UNKNOWN. Wide text of length
  // 3 is not a whole number of two-byte characters. The object that does load has a window of 0x13
  // = 19 bytes, exactly one empty collection.
  const CCase cases[] = {
      {"well formed", START + Dword(1) + Dword(3) + oneLong, true, 5},
      {"key named twice keeps the later value",
       START + Dword(2) + Dword(3) + oneLong + Dword(3) + Hex("01 06 06 09 00 00 00"), true, 9},
      {"collection version 2", Hex("06 02 00 00 00 0A 01 0A 00 06 01 00 00 00") + Dword(0), false},
      {"key/value version 2", Hex("06 01 00 00 00 0A 01 0A 00 06 02 00 00 00") + Dword(0), false},
      {"DWORD in place of the version", Hex("03 01 00 00 00 0A 01 0A 00 06 01 00 00 00") + Dword(0), false},
      {"count beyond the entries", START + Dword(0xFFFFFFFF) + Dword(3) + oneLong, false},
      {"invalid kind", START + Dword(1) + Dword(3) + Hex("01 12"), false},
      {"kind and item disagree", START + Dword(1) + Dword(3) + Hex("01 06 03 05 00 00 00"), false},
      {"string length beyond the data", START + Dword(1) + Dword(3) + Hex("01 0D 07 FF FF FF FF 41"), false},
      {"unknown object class",
       START + Dword(1) + Dword(3) + Hex("01 11 09 10 00 00 00") + Bytes(16, 0x77) + Hex("09 00 00 00 00"), false},
      {"object window beyond the data", START + Dword(1) + Dword(3) + Hex("01 11") + KV_CLASS + Hex("09 FF FF 00 00"),
       false},
      {"object in a VARIANT", START + Dword(1) + Dword(3) + Hex("01 10 0B 0A 00 00 00 0D 00 04 00 00 00 01 02 03 04"),
       false},
      {"truncated", START + Dword(1) + Dword(3), false},
      {"keys out of order are placed in order",
       START + Dword(3) + Dword(7) + Hex("01 06 06 01 00 00 00") + Dword(3) + oneLong + Dword(5) + Hex("01 00"), true,
       5},
      {"an object between plain entries",
       START + Dword(3) + Dword(1) + Hex("01 07 03 01 00 00 00") + Dword(2) + Hex("01 11") + KV_CLASS +
           Hex("09 13 00 00 00") + START + Dword(0) + Dword(3) + oneLong,
       true, 5},
      {"wide text of an odd number of bytes", START + Dword(1) + Dword(3) + Hex("01 0E 08 03 00 00 00 41 00 00"),
       false},
      {"a fixed item cut short", START + Dword(1) + Dword(3) + Hex("01 06 06 05 00"), false},
  };
  for (const CCase& c : cases) {
    auto kv = NewKv();
    // Only this collection starts with an entry. The comparison with `streamed` below therefore
    // also needs key 99 to be gone, whether the load succeeds or fails.
    kv->SetLong(99, 1);
    auto streamed = NewKv();
    EXPECT_EQ(qvtest::LoadBytesStreamed(streamed, c.bytes), c.loads) << c.name << ", streamed";
    EXPECT_EQ(LoadBytes(kv, c.bytes), c.loads) << c.name;
    EXPECT_EQ(SaveBytes(kv), SaveBytes(streamed)) << c.name << ": read in place or streamed, the same entries";
    if (c.loads) {
      int32_t v = 0;
      EXPECT_TRUE(kv->GetLong(3, &v)) << c.name;
      EXPECT_EQ(v, c.value) << c.name;
      EXPECT_FALSE(kv->Exists(99)) << c.name;
    } else {
      // This holds for a wrong version as well, where string and memory objects keep their old
      // content.
      EXPECT_EQ(kv->GetCount(), 0u) << c.name << ": a failed load leaves the collection empty";
    }
  }
}

TEST(KeyValuePersist, TextEndsAtItsFirstNulWhicheverWayItIsRead) {
  // The narrow item has 6 bytes, "ab", NUL, "cd", NUL; the wide one has 8, "x", NUL, "y", NUL.
  // Both lengths are valid, so the forms load and the text is cut at the first NUL.
  const Bytes form = START + Dword(2) + Dword(1) + Hex("01 0D 07 06 00 00 00 61 62 00 63 64 00") + Dword(2) +
                     Hex("01 0E 08 08 00 00 00 78 00 00 00 79 00 00 00");
  for (bool streamed : {false, true}) {
    auto kv = NewKv();
    ASSERT_TRUE(streamed ? qvtest::LoadBytesStreamed(kv, form) : LoadBytes(kv, form));
    // Sizes count bytes with the NUL: "ab" gives 2 + 1 = 3, and the wide "x" gives 2 + 2 = 4. The
    // same numbers appear as lengths when the collection is saved again.
    EXPECT_EQ(kv->GetSize(1), 3u) << streamed;
    EXPECT_EQ(kv->GetSize(2), 4u) << streamed;
    EXPECT_EQ(SaveBytes(kv), START + Dword(2) + Dword(1) + Hex("01 0D 07 03 00 00 00 61 62 00") + Dword(2) +
                                 Hex("01 0E 08 04 00 00 00 78 00 00 00"));
  }
}

// A text object under key 2: the Object kind, the text's class id, then a Binary item with the
// text's saved form (version, kind, the text item) and `after` behind it.
Bytes TextObject(int32_t kind, const Bytes& text, const Bytes& after = {}) {
  const Bytes form = Hex("06 01 00 00 00") +
                     Bytes{6, uint8_t(kind), uint8_t(kind >> 8), uint8_t(kind >> 16), uint8_t(kind >> 24)} + text +
                     after;
  // The length spans everything inside the object, `after` included. For the "narrow" case that is
  // version 5, kind 5 and text item 9, so 19.
  const uint32_t n = static_cast<uint32_t>(form.size());
  return Dword(2) + Hex("01 11 09 10 00 00 00 21 A3 05 3F B7 43 78 45 93 C8 CD C5 F6 4A 14 9A") +
         Bytes{9, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)} + form;
}

TEST(KeyValuePersist, TextObjectsLoadTheSameInPlaceAndStreamed) {
  struct CCase {
    const char* name;
    Bytes value;
    bool loads;
    qv::StringType kind = qv::StringType::Empty;
    const char* narrow = "";
  };
  // In the "wide at an odd place" case the characters start at offset 79 of the whole form: 31
  // bytes up to the object's key, 33 for key, kind, class id and Binary header, then 10 + 5 before
  // the text. Reading in place must cope with that alignment. Bytes left over behind the text item
  // are ignored, while an object that ends after its version is refused.
  const CCase cases[] = {
      {"narrow", TextObject(1, Hex("07 04 00 00 00 61 62 63 00")), true, qv::StringType::Ansi, "abc"},
      {"wide at an odd place", TextObject(2, Hex("08 06 00 00 00 78 00 79 00 00 00")), true, qv::StringType::Wide,
       "xy"},
      {"empty", TextObject(0, {}), true, qv::StringType::Empty},
      {"ends at its first NUL", TextObject(1, Hex("07 05 00 00 00 61 00 62 63 00")), true, qv::StringType::Ansi, "a"},
      {"without a NUL", TextObject(1, Hex("07 02 00 00 00 61 62")), true, qv::StringType::Ansi, "ab"},
      {"bytes after the text in its item", TextObject(1, Hex("07 02 00 00 00 61 00"), Hex("03 01 00 00 00")), true,
       qv::StringType::Ansi, "a"},
      {"unknown kind", TextObject(3, Hex("07 02 00 00 00 61 00")), false},
      {"narrow kind with a wide item", TextObject(1, Hex("08 04 00 00 00 61 00 00 00")), false},
      {"wide text of an odd number of bytes", TextObject(2, Hex("08 03 00 00 00 61 00 00")), false},
      {"text beyond its item", TextObject(1, Hex("07 09 00 00 00 61 00")), false},
      {"no kind",
       Dword(2) + Hex("01 11 09 10 00 00 00 21 A3 05 3F B7 43 78 45 93 C8 CD C5 F6 4A 14 9A 09 05 00 00 00 "
                      "06 01 00 00 00"),
       false},
  };
  for (const CCase& c : cases) {
    // A plain DWORD entry under key 1 comes first, so the object is reached in the middle of a
    // load.
    const Bytes form = START + Dword(2) + Dword(1) + Hex("01 07 03 01 00 00 00") + c.value;
    auto inPlace = NewKv();
    auto streamed = NewKv();
    EXPECT_EQ(LoadBytes(inPlace, form), c.loads) << c.name;
    EXPECT_EQ(qvtest::LoadBytesStreamed(streamed, form), c.loads) << c.name << ", streamed";
    EXPECT_EQ(SaveBytes(inPlace), SaveBytes(streamed)) << c.name;
    // A refused form leaves no object to look at; the two saves compared above have covered it.
    if (!c.loads) continue;
    CObjectPtr<qv::IObject> object;
    CObjectPtr<qv::IString> text;
    ASSERT_TRUE(inPlace->GetObject(2, object.Receive()) && object) << c.name;
    ASSERT_EQ(text.QueryFrom(object, qv::IID_IString), qv::Result::Ok) << c.name;
    EXPECT_EQ(text->GetStringType(), c.kind) << c.name;
    // For the wide case this goes through the conversion to narrow text.
    EXPECT_STREQ(text->GetStringA(), c.narrow) << c.name;
    EXPECT_FALSE(qvtest::Persistable(object)->IsDirty()) << c.name << ": as a load leaves it";
  }
}

TEST(KeyValuePersist, TextObjectsSaveTheSameInPlaceAndStreamed) {
  auto kv = NewKv();
  kv->SetLong(1, 5);
  // Four forms of text, stored under keys 2 to 5. An object without a kind and one with an empty
  // narrow text are different saved forms, so both are here.
  std::vector<CObjectPtr<qv::IString>> texts(4);
  texts[0].Attach(qv::CStringImpl::CreateA("narrow"));
  texts[1].Attach(qv::CStringImpl::CreateW(TEXT("wide")));
  texts[2].Attach(qv::CStringImpl::Create());
  texts[3].Attach(qv::CStringImpl::CreateA(""));
  for (size_t i = 0; i < texts.size(); ++i) kv->SetObject(2 + i, texts[i]);
  // Changed after it was stored. The collection refers to this very object, which is why saving
  // the collection clears the flag on `texts[1]` below.
  texts[1]->SetStringW(TEXT("changed"));
  ASSERT_TRUE(qvtest::Persistable(texts[1])->IsDirty());
  const Bytes inPlace = SaveBytes(kv);
  for (const auto& text : texts) EXPECT_FALSE(qvtest::Persistable(text)->IsDirty()) << "as a save leaves it";
  EXPECT_EQ(inPlace, qvtest::SaveBytesStreamed(kv));
  auto back = NewKv();
  ASSERT_TRUE(LoadBytes(back, inPlace));
  EXPECT_EQ(SaveBytes(back), inPlace);
}

TEST(KeyValuePersist, LoadingAgainReplacesEveryEntryAndReleasesObjects) {
  CObjectPtr<qv::IString> text;
  text.Attach(qv::CStringImpl::CreateW(TEXT("held")));
  auto first = NewKv();
  first->SetStringA(1, std::string(300, 'a').c_str());
  first->SetDWORD(2, 2);
  first->SetObject(3, text);
  first->SetBinary(4, std::string(200, 'b').data(), 200);
  first->SetStringW(9, TEXT("wide"));
  first->SetStringA(40, "narrow text");
  first->SetStringW(41, TEXT("wide text"));
  auto second = NewKv();  // other kinds at the same places, fewer entries
  second->SetStringW(1, TEXT("now wide"));
  second->SetStringA(2, "now narrow");
  second->SetBinary(4, "\x01\x02", 2);
  auto third = NewKv();  // more entries, the same kinds as the first where it has them
  third->SetStringA(1, "short");
  for (uint64_t key = 2; key < 40; ++key) third->SetUInt64(key, key);
  third->SetBinary(4, std::string(200, 'c').data(), 200);
  third->SetStringA(40, "");  // empty texts where the first has text
  third->SetStringW(41, TEXT(""));

  // One target takes all the forms in turn, with 7, 3, 41, 7 and 41 entries, so it has to shrink,
  // grow and change kinds at places already in use.
  auto target = NewKv();
  // Taken once all sources and the target exist, so a difference later can only come from what a
  // load creates or fails to release.
  const uint32_t live = qv::GetLiveObjectCount();
  for (IKeyValueCollection* source : {first.Get(), second.Get(), third.Get(), first.Get(), third.Get()}) {
    const Bytes form = SaveBytes(source);
    ASSERT_TRUE(LoadBytes(target, form));
    EXPECT_EQ(target->GetCount(), source->GetCount());
    EXPECT_EQ(SaveBytes(target), form);
    EXPECT_FALSE(qvtest::Persistable(target)->IsDirty());
    // Only the first form holds an object, re-created by its load and let go by the next one.
    EXPECT_EQ(qv::GetLiveObjectCount(), live + (source == first.Get() ? 1 : 0));
  }
}

TEST(KeyValuePersist, NestingIsBoundedOnLoad) {
  Bytes nested = START + Dword(0);
  // One wrap fewer than the constant, because the innermost empty collection is a level too:
  // MAX_VALUE_NESTING collections in all.
  for (uint32_t i = 0; i < qv::MAX_VALUE_NESTING - 1; ++i) {
    nested = WrapInKv(nested);
  }
  auto kv = NewKv();
  EXPECT_TRUE(LoadBytes(kv, nested)) << "collections nested up to the limit load";
  // Goes far past the limit. The load has to give up on the way down and leave even the outermost
  // collection empty.
  for (uint32_t i = 0; i < 300; ++i) {
    nested = WrapInKv(nested);
  }
  EXPECT_FALSE(LoadBytes(kv, nested));
  EXPECT_EQ(kv->GetCount(), 0u);
}

TEST(IndexPersist, PositionsSaveInOrderAndLoadByName) {
  auto list = NewIndex();
  list->AddLong(5);
  list->AddStringW(TEXT("t"));
  list->AddBool(true);
  Bytes saved = SaveBytes(list);
  // An index collection uses the key/value layout with positions 0, 1, 2 where the keys would
  // stand.
  EXPECT_EQ(saved, START + Dword(3) + Dword(0) + Hex("01 06 06 05 00 00 00") + Dword(1) +
                       Hex("01 0E 08 04 00 00 00 74 00 00 00") + Dword(2) + Hex("01 01 0A 01"));
  auto back = NewIndex();
  ASSERT_TRUE(LoadBytes(back, saved));
  EXPECT_EQ(SaveBytes(back), saved);

  // Count 3, every entry naming position 1: the first and last stay Empty.
  Bytes sameTwice = START + Dword(3) + Dword(1) + Hex("01 06 06 01 00 00 00") + Dword(1) + Hex("01 06 06 02 00 00 00") +
                    Dword(1) + Hex("01 06 06 03 00 00 00");
  // The count sizes the list and each entry is placed by the position it names, so a later entry
  // overwrites an earlier one and unnamed positions stay Empty.
  ASSERT_TRUE(LoadBytes(back, sameTwice));
  EXPECT_EQ(back->GetCount(), 3u);
  EXPECT_EQ(back->GetType(0), ValueType::Empty);
  EXPECT_EQ(back->GetType(2), ValueType::Empty);
  int32_t v = 0;
  EXPECT_TRUE(back->GetLong(1, &v));
  EXPECT_EQ(v, 3);

  // A count of 3 allows positions 0 to 2, and this entry names 3; the two further entries the
  // count promises do not follow either. The list loaded before is lost.
  EXPECT_FALSE(LoadBytes(back, START + Dword(3) + Dword(3) + Hex("01 06 06 01 00 00 00")));
  EXPECT_EQ(back->GetCount(), 0u);
  // A count that the remaining bytes cannot back is refused before the list is sized.
  EXPECT_FALSE(LoadBytes(back, START + Dword(0xFFFFFFFF) + Dword(0) + Hex("01 00")));
  EXPECT_EQ(back->GetCount(), 0u);
}

TEST(ValuePersist, EmptyAndEmptyBinaryValues) {
  qv::CValue empty;
  // An Empty value is only its marker and kind 00, with no item after them.
  EXPECT_EQ(qvtest::Written([&](qv::CArchive& a) { EXPECT_TRUE(qv::CValue::Save(empty, a)); }), Hex("01 00"));
  qv::CValue binary;
  // Setting the type alone gives a Binary of zero bytes. It is saved with an item of length 0,
  // which keeps it apart from an Empty value.
  ASSERT_TRUE(binary.SetType(ValueType::Binary));
  EXPECT_EQ(binary.GetSize(), 0u);
  EXPECT_EQ(qvtest::Written([&](qv::CArchive& a) { EXPECT_TRUE(qv::CValue::Save(binary, a)); }),
            Hex("01 0F 09 00 00 00 00"));
  auto kv = NewKv();
  ASSERT_TRUE(LoadBytes(kv, START + Dword(2) + Dword(1) + Hex("01 00") + Dword(2) + Hex("01 0F 09 00 00 00 00")));
  EXPECT_EQ(kv->GetType(1), ValueType::Empty);
  // An entry holding an Empty value still exists. GetType alone cannot tell it from a missing key,
  // so Exists is asked.
  EXPECT_TRUE(kv->Exists(1));
  EXPECT_EQ(kv->GetType(2), ValueType::Binary);
}
