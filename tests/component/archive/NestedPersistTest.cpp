// Nested values: what a load may spend on crafted counts, and what a deep save costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "AllocationMeter.h"
#include "ArchiveTestUtil.h"
#include "qvArchive.h"
#include "qvHostedObject.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvValueNesting.h"

using qv::CObjectPtr;
using qv::IKeyValueCollection;
using qvtest::Bytes;
using qvtest::Hex;
using qvtest::LoadBytes;
using qvtest::SaveBytes;

namespace {

const Bytes START = Hex("06 01 00 00 00 0A 01 0A 00 06 01 00 00 00");  // value collection start, version

Bytes U32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Dword(uint32_t v) { return Bytes{3} + U32(v); }
Bytes ClassItem(const GUID& id) {
  Bytes out = Bytes{9} + U32(sizeof(GUID));
  const auto* p = reinterpret_cast<const uint8_t*>(&id);
  return out + Bytes(p, p + sizeof(GUID));
}

// A key/value collection whose one VARIANT value is `levels` arrays each nested as the first
// element of the one above, every count claiming all the bytes after it, then `padding`.
Bytes NestedVariantArrays(uint32_t levels, size_t padding, uint8_t fill) {
  Bytes tail(padding, fill);
  for (uint32_t i = 0; i < levels; ++i) {
    tail = Hex("0C 20") + U32(static_cast<uint32_t>(tail.size() / 2)) + tail;
  }
  return START + Dword(1) + Dword(1) + Hex("01 10 0B") + U32(static_cast<uint32_t>(tail.size())) + tail;
}

// Index collections each nested as the object of the first entry of the one above, every count
// claiming all the bytes after it, the innermost followed by `padding` bytes that read as nothing.
Bytes NestedIndexCollections(uint32_t levels, size_t padding) {
  const Bytes after = Bytes(padding, 0xFF);
  Bytes inner = START + Dword(static_cast<uint32_t>(after.size() / 7)) + after;
  for (uint32_t i = 0; i < levels; ++i) {
    Bytes entry = Dword(0) + Hex("01 11") + ClassItem(qv::IID_IIndexValueCollection) + Bytes{9} +
                  U32(static_cast<uint32_t>(inner.size())) + inner;
    inner = START + Dword(static_cast<uint32_t>(entry.size() / 7)) + entry;
  }
  return inner;
}

// The peak of the heap while `bytes` load into a new object of `create`.
template <class TCreate>
uint64_t PeakOfLoad(TCreate create, const Bytes& bytes, bool* loaded) {
  auto stream = qvtest::NewStream(bytes);
  CObjectPtr<qv::IObject> object;
  object.Attach(create());
  auto persistable = qvtest::Persistable(object);
  qvtest::CAllocationMeter meter;
  EXPECT_TRUE(meter.Start());
  *loaded = persistable->Load(stream);
  return meter.Stop();
}

qv::IObject* NewKvObject() { return qv::CKeyValueCollectionImpl::Create(); }
qv::IObject* NewIndexObject() { return qv::CIndexValueCollectionImpl::Create(); }

// No level may spend again what the levels above it claimed: the whole load stays within a small
// multiple of its input, whatever the counts say.
TEST(NestedLoad, MemoryStaysWithinASmallMultipleOfTheInput) {
  if (!qvtest::CAllocationMeter::Available()) {
    GTEST_SKIP() << "no allocation hooks in this build";
  }
  constexpr uint64_t FACTOR = 64;
  struct CCase {
    const char* name;
    qv::IObject* (*create)();
    Bytes bytes;
  } cases[] = {
      {"VARIANT arrays over bytes that fail", &NewKvObject, NestedVariantArrays(qv::MAX_VALUE_NESTING - 1, 1 << 16, 0xFF)},
      {"VARIANT arrays over empty elements", &NewKvObject, NestedVariantArrays(qv::MAX_VALUE_NESTING - 1, 1 << 16, 0)},
      {"index collections", &NewIndexObject, NestedIndexCollections(qv::MAX_VALUE_NESTING - 2, 1 << 16)},
  };
  for (const CCase& c : cases) {
    bool loaded = true;
    uint64_t peak = PeakOfLoad(c.create, c.bytes, &loaded);
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_LE(peak, FACTOR * c.bytes.size()) << c.name << ": " << peak << " bytes for " << c.bytes.size();
  }
}

// Arrays and index collections read as they are read stay whole and in order.
TEST(NestedLoad, ElementsReadAsTheyComeKeepTheirOrder) {
  VARIANT inner[300];
  for (int i = 0; i < 300; ++i) {
    VariantInit(&inner[i]);
    inner[i].vt = VT_I4;
    inner[i].lVal = i * 7;
  }
  SAFEARRAYBOUND bound = {300, 0};
  SAFEARRAY* psa = SafeArrayCreate(VT_VARIANT, 1, &bound);
  ASSERT_NE(psa, nullptr);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  std::memcpy(data, inner, sizeof(inner));
  SafeArrayUnaccessData(psa);
  VARIANT array;
  VariantInit(&array);
  array.vt = VT_ARRAY | VT_VARIANT;
  array.parray = psa;

  CObjectPtr<IKeyValueCollection> kv;
  kv.Attach(qv::CKeyValueCollectionImpl::Create());
  ASSERT_TRUE(kv->SetVariant(1, &array));
  VariantClear(&array);
  Bytes saved = SaveBytes(kv);
  CObjectPtr<IKeyValueCollection> back;
  back.Attach(qv::CKeyValueCollectionImpl::Create());
  ASSERT_TRUE(LoadBytes(back, saved));
  VARIANT read;
  VariantInit(&read);
  ASSERT_TRUE(back->GetVariant(1, &read));
  ASSERT_EQ(read.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(read.parray->rgsabound[0].cElements, 300u);
  const auto* elements = static_cast<const VARIANT*>(read.parray->pvData);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(elements[i].vt, VT_I4);
    EXPECT_EQ(elements[i].lVal, i * 7);
  }
  VariantClear(&read);
  EXPECT_EQ(SaveBytes(back), saved);
}

// A persistable object that counts how often it is saved.
class CCountingLeaf : public qv::CHostedObject, public qv::IPersistable {
 public:
  static constexpr GUID CLASS_ID = {0x5D1C2A77, 0x0B6E, 0x4C41, {0x9A, 0x3F, 0x6E, 0x21, 0x88, 0x40, 0x12, 0x9B}};
  static CCountingLeaf* Create() {
    auto* o = new CCountingLeaf();
    o->AddRef();
    return o;
  }
  qv::Result QueryInterface(const GUID& iid, void** out) override {
    if (iid == qv::IID_IPersistable || iid == qv::PRIMARY_INTERFACE_ID) {
      return qv::AnswerInterface(static_cast<qv::IPersistable*>(this), out);
    }
    *out = nullptr;
    return qv::Result::NoInterface;
  }
  QV_HOSTED_OBJECT_REFCOUNT()
  bool GetSizeMax(uint64_t* size) override {
    *size = 3;
    return true;
  }
  bool Save(qv::IDataStream* stream) override {
    ++m_saves;
    return stream->Write("abc", 3);
  }
  bool Load(qv::IDataStream*) override { return false; }
  bool IsDirty() override { return false; }
  bool SetDirty(bool) override { return true; }
  bool GetClassId(GUID* id) override {
    *id = CLASS_ID;
    return true;
  }
  int Saves() const { return m_saves; }

 private:
  int m_saves = 0;
};

// A chain of key/value collections `depth` deep with `leaf` at the bottom; the outermost.
CObjectPtr<IKeyValueCollection> Chain(uint32_t depth, qv::IObject* leaf) {
  CObjectPtr<IKeyValueCollection> inner;
  inner.Attach(qv::CKeyValueCollectionImpl::Create());
  EXPECT_TRUE(inner->SetObject(1, leaf));
  for (uint32_t i = 1; i < depth; ++i) {
    CObjectPtr<IKeyValueCollection> outer;
    outer.Attach(qv::CKeyValueCollectionImpl::Create());
    EXPECT_TRUE(outer->SetLong(2, static_cast<int32_t>(i)));
    EXPECT_TRUE(outer->SetObject(1, inner));
    inner = outer;
  }
  return inner;
}

// Each nested object is saved once per save and once per measure, at any depth.
TEST(NestedSave, EveryObjectIsSavedOnceWhateverTheDepth) {
  CObjectPtr<CCountingLeaf> leaf;
  leaf.Attach(CCountingLeaf::Create());
  auto root = Chain(16, leaf.Get());
  auto persistable = qvtest::Persistable(root);
  uint64_t size = 0;
  ASSERT_TRUE(persistable->GetSizeMax(&size));
  EXPECT_EQ(leaf->Saves(), 1);
  Bytes saved = SaveBytes(root);
  EXPECT_EQ(leaf->Saves(), 2);
  EXPECT_EQ(saved.size(), size);
  // The leaf's item: its class id, then its three bytes behind their length.
  Bytes item = ClassItem(CCountingLeaf::CLASS_ID) + Hex("09 03 00 00 00 61 62 63");
  EXPECT_NE(std::search(saved.begin(), saved.end(), item.begin(), item.end()), saved.end());
}

// A chain as deep as the loader accepts saves, measures and comes back byte for byte.
TEST(NestedSave, TheDeepestLoadableChainSavesAndLoadsBack) {
  CObjectPtr<IKeyValueCollection> bottom;
  bottom.Attach(qv::CKeyValueCollectionImpl::Create());
  ASSERT_TRUE(bottom->SetStringW(5, TEXT("bottom")));
  auto root = Chain(qv::MAX_VALUE_NESTING, bottom);
  Bytes saved = SaveBytes(root);
  uint64_t size = 0;
  ASSERT_TRUE(qvtest::Persistable(root)->GetSizeMax(&size));
  EXPECT_EQ(size, saved.size());
  CObjectPtr<IKeyValueCollection> back;
  back.Attach(qv::CKeyValueCollectionImpl::Create());
  ASSERT_TRUE(LoadBytes(back, saved));
  EXPECT_EQ(SaveBytes(back), saved);
}

}  // namespace
