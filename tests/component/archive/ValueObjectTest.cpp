/*
 * Exercises the objects that can be stored as values, created directly or through the table of
 * built-in objects, and the helpers that read text and bytes out of a collection. The objects are
 * reached through several interfaces: their own for content, the persistable one for saved form
 * and dirty flag, and ICloneable for copies. The dirty flag is followed closely, because text,
 * memory and digest objects do not treat clones and copies alike. Failed calls are checked for
 * what they leave behind, which is usually, but not always, the old content.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ArchiveTestUtil.h"
#include "ValueTestObjects.h"
#include "qvBuiltInObjects.h"
#include "qvDigestObject.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryObject.h"
#include "qvStringObject.h"
#include "qvValueCollectionConvert.h"
#include "qvWString.h"

using qv::CObjectPtr;
using qv::IDigest;
using qv::IMemory;
using qv::IString;
using qv::StringType;
using qv::ValueType;
using qvtest::Bytes;
using qvtest::Hex;
using qvtest::LoadBytes;
using qvtest::SaveBytes;

namespace {

// Wraps a raw pointer that already carries a reference for the caller, as Create and Clone hand it
// out. Passing a borrowed pointer would release a reference nobody gave.
template <class T>
CObjectPtr<T> Take(T* p) {
  CObjectPtr<T> holder;
  holder.Attach(p);
  return holder;
}

CObjectPtr<IMemory> NewMemory() { return Take<IMemory>(qv::CMemoryImpl::Create()); }

CObjectPtr<IDigest> NewDigest(const GUID& classId) {
  CObjectPtr<qv::IObject> object;
  // The id must be in the table: FindBuiltInObject returns null for others, and the result is
  // called at once. The object is created as IObject and then asked for IDigest, so one helper
  // serves all widths.
  object.Attach(qv::FindBuiltInObject(classId)());
  CObjectPtr<IDigest> digest;
  EXPECT_EQ(digest.QueryFrom(object, qv::IID_IDigest), qv::Result::Ok);
  return digest;
}

bool Dirty(qv::IObject* object) { return qvtest::Persistable(object)->IsDirty(); }

}  // namespace

TEST(BuiltInObjects, EveryIdCreatesItsObject) {
  size_t count = 0;
  const qv::BuiltInObject* objects = qv::GetBuiltInObjects(&count);
  ASSERT_EQ(count, 8u);
  EXPECT_EQ(objects[0].objectId, qv::IID_IIndexValueCollection);
  EXPECT_EQ(objects[3].objectId, qv::IID_IMemory);
  for (size_t i = 0; i < count; ++i) {
    CObjectPtr<qv::IObject> object;
    object.Attach(objects[i].create());
    ASSERT_TRUE(object);
    GUID classId{};
    EXPECT_TRUE(qvtest::Persistable(object)->GetClassId(&classId));
    // The id in the table must equal the class id the object reports, since that id is what a
    // saved Object value names when it is loaded again.
    EXPECT_EQ(classId, objects[i].objectId) << i;
    Bytes saved = SaveBytes(object);
    ASSERT_GE(saved.size(), 5u);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 5), Hex("06 01 00 00 00"))
        << "every saved form begins with version 1";
  }
  // Streams are objects too, but not values, so the table has no entry for them.
  EXPECT_EQ(qv::FindBuiltInObject(qv::IID_IDataStream), nullptr);
}

TEST(StringObject, ConvertsOnRequestAndKeepsItsKind) {
  auto text = Take(qv::CStringImpl::Create());
  EXPECT_EQ(text->GetStringType(), StringType::Empty);
  EXPECT_EQ(text->GetLength(), 0u);
  EXPECT_STREQ(text->GetStringA(), "");
  EXPECT_EQ(qv::WString(text->GetStringW()), TEXT(""));
  EXPECT_FALSE(Dirty(text));

  ASSERT_TRUE(text->SetStringW(TEXT("abc")));
  EXPECT_STREQ(text->GetStringA(), "abc");
  // Reading narrow text converts for the caller only; the object stays Wide, and so does what it
  // would save.
  EXPECT_EQ(text->GetStringType(), StringType::Wide);
  EXPECT_EQ(text->GetLength(), 3u);
  EXPECT_TRUE(Dirty(text));
  // Clear also resets the dirty flag, although the content has just changed.
  text->Clear();
  EXPECT_FALSE(Dirty(text));

  // The cast picks the narrow overload. A null text gives an empty text of kind Ansi, not an
  // object of kind Empty.
  ASSERT_TRUE(text->Set(static_cast<const char*>(nullptr)));
  EXPECT_EQ(text->GetStringType(), StringType::Ansi);
  EXPECT_EQ(text->GetLength(), 0u);
  ASSERT_TRUE(text->SetStringA("\xc3\xa9t\xc3\xa9"));  // UTF-8 is the ANSI code page
  EXPECT_EQ(qv::WString(text->GetStringW()), TEXT("\u00e9t\u00e9"));
  // The length is counted in units of the stored kind. These three characters take 2 + 1 + 2 = 5
  // bytes in narrow form.
  EXPECT_EQ(text->GetLength(), 5u);

  void* out = &out;
  EXPECT_EQ(text->QueryInterface(qv::IID_IValueCollection, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST(StringObject, SavesLoadsCopiesAndClones) {
  auto text = Take(qv::CStringImpl::Create());
  // Kind 0 ends the form: no text item follows, which makes it 10 bytes.
  EXPECT_EQ(SaveBytes(text), Hex("06 01 00 00 00 06 00 00 00 00"));
  text->SetStringA("hi");
  Bytes saved = SaveBytes(text);
  EXPECT_EQ(saved, Hex("06 01 00 00 00 06 01 00 00 00 07 03 00 00 00 68 69 00"));
  auto back = Take(qv::CStringImpl::Create());
  ASSERT_TRUE(LoadBytes(back, saved));
  EXPECT_STREQ(back->GetStringA(), "hi");
  EXPECT_FALSE(Dirty(back));
  EXPECT_FALSE(LoadBytes(back, Hex("06 01 00 00 00 06 03 00 00 00"))) << "kind 3";
  // The version is checked before anything is replaced, so the old text survives.
  auto kept = Take(qv::CStringImpl::CreateW(TEXT("kept")));
  EXPECT_FALSE(LoadBytes(kept, Hex("06 02 00 00 00 06 00 00 00 00"))) << "version 2";
  EXPECT_EQ(qv::WString(kept->GetStringW()), TEXT("kept"));

  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(text, qv::IID_ICloneable);
  CObjectPtr<qv::IObject> clone;
  clone.Attach(qv::CStringImpl::CreateA("released"));  // Clone releases what the out pointer held
  ASSERT_TRUE(cloneable->Clone(clone.ReceiveVoid() ? reinterpret_cast<qv::IObject**>(&clone) : nullptr));
  CObjectPtr<IString> cloneText;
  cloneText.QueryFrom(clone, qv::IID_IString);
  EXPECT_STREQ(cloneText->GetStringA(), "hi");
  EXPECT_FALSE(Dirty(clone));

  auto list = Take(qv::CIndexValueCollectionImpl::Create());
  EXPECT_FALSE(cloneable->CopyFrom(list));
  EXPECT_STREQ(text->GetStringA(), "hi") << "a failed copy changes nothing";
  // A copy takes over the kind with the text, so the narrow object turns Wide. It is marked dirty,
  // while the clone above starts out unmarked.
  EXPECT_TRUE(cloneable->CopyFrom(kept));
  EXPECT_EQ(qv::WString(text->GetStringW()), TEXT("kept"));
  EXPECT_EQ(text->GetStringType(), StringType::Wide);
  EXPECT_TRUE(Dirty(text));

  CStringW read;
  EXPECT_TRUE(qv::ReadStringObject(text, read));
  EXPECT_EQ(read, TEXT("kept"));
  auto empty = Take(qv::CStringImpl::Create());
  // An object of kind Empty is read successfully and clears the target string; only the null
  // object below is a failure.
  EXPECT_TRUE(qv::ReadStringObject(empty, read));
  EXPECT_TRUE(read.IsEmpty());
  EXPECT_FALSE(qv::ReadStringObject(nullptr, read));
}

TEST(MemoryObject, BlockDirtyFlagAndSavedForm) {
  auto memory = NewMemory();
  EXPECT_EQ(memory->GetSize(), 0u);
  EXPECT_EQ(memory->GetData(), nullptr);
  EXPECT_FALSE(Dirty(memory));
  EXPECT_EQ(SaveBytes(memory), Hex("06 01 00 00 00 09 00 00 00 00"));
  uint64_t size = 0;
  EXPECT_TRUE(qvtest::Persistable(memory)->GetSizeMax(&size));
  // Five bytes for the version item and five for the header of an empty Binary item.
  EXPECT_EQ(size, 10u);

  ASSERT_NE(memory->SetData("abc", 3), nullptr);
  EXPECT_EQ(memory->GetSize(), 3u);
  EXPECT_TRUE(Dirty(memory));
  // Free resets the flag along with the block.
  memory->Free();
  EXPECT_EQ(memory->GetSize(), 0u);
  EXPECT_FALSE(Dirty(memory));
  // Both calls return null because there is nothing to store, yet they still mark the object as
  // changed. A null result therefore does not mean an untouched flag.
  EXPECT_EQ(memory->SetData(nullptr, 5), nullptr);
  EXPECT_EQ(memory->SetData("x", 0), nullptr);
  EXPECT_EQ(memory->GetSize(), 0u);
  EXPECT_TRUE(Dirty(memory));
  qvtest::Persistable(memory)->SetDirty(false);
  ASSERT_NE(memory->Allocate(64), nullptr);
  EXPECT_EQ(static_cast<qv::CMemoryImpl*>(memory.Get())->GetMemory()->GetKind(), qv::MemoryKind::Inline);
  // Allocate does not set the flag, so a caller that fills the block through the pointer has to
  // mark the change itself.
  EXPECT_FALSE(Dirty(memory));

  auto loaded = NewMemory();
  ASSERT_TRUE(LoadBytes(loaded, Hex("06 01 00 00 00 09 00 00 00 00")));
  EXPECT_EQ(loaded->GetSize(), 0u);
  // After loading an empty item the data pointer is not null, unlike in a new object. Test the
  // size, not the pointer, to find out whether there is data.
  EXPECT_NE(loaded->GetData(), nullptr) << "the inline buffer";
  loaded->SetData("keep", 4);
  EXPECT_FALSE(LoadBytes(loaded, Hex("06 02 00 00 00 09 00 00 00 00")));
  EXPECT_EQ(std::memcmp(loaded->GetData(), "keep", 4), 0) << "a wrong version changes nothing";
  // The item claims 0x7FFFFFFF bytes and one follows.
  EXPECT_FALSE(LoadBytes(loaded, Hex("06 01 00 00 00 09 FF FF FF 7F 01")));
}

TEST(MemoryObject, CloneAndCopy) {
  auto memory = NewMemory();
  memory->SetData("0123456789", 10);
  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(memory, qv::IID_ICloneable);
  // Clone releases whatever the out pointer holds, so it must start as null or as a reference the
  // caller gives up.
  qv::IObject* out = nullptr;
  ASSERT_TRUE(cloneable->Clone(&out));
  auto clone = Take(out);
  CObjectPtr<IMemory> copy;
  copy.QueryFrom(clone, qv::IID_IMemory);
  ASSERT_EQ(copy->GetSize(), 10u);
  EXPECT_EQ(std::memcmp(copy->GetData(), "0123456789", 10), 0);
  EXPECT_FALSE(Dirty(copy));
  EXPECT_EQ(static_cast<qv::CMemoryImpl*>(copy.Get())->GetHost(), nullptr);

  auto text = Take(qv::CStringImpl::CreateA("x"));
  // A source of another type is refused before the target is touched.
  EXPECT_FALSE(cloneable->CopyFrom(text));
  EXPECT_EQ(memory->GetSize(), 10u) << "a foreign source changes nothing";
  CObjectPtr<qv::ICloneable> target;
  target.QueryFrom(copy, qv::IID_ICloneable);
  memory->SetData("ab", 2);
  ASSERT_TRUE(target->CopyFrom(memory));
  EXPECT_EQ(copy->GetSize(), 2u);
  EXPECT_TRUE(Dirty(copy));
  memory->Free();
  // This failure is different: the copy reports false, but the target has already been emptied and
  // marked dirty.
  EXPECT_FALSE(target->CopyFrom(memory)) << "an empty source";
  EXPECT_EQ(copy->GetSize(), 0u);
  EXPECT_TRUE(Dirty(copy));
}

TEST(DigestObject, WidthsIdsAndSavedForm) {
  auto d20 = NewDigest(qv::CDigest20Impl::CLASS_ID);
  EXPECT_EQ(d20->GetDigestType(), qv::DigestType::Digest20);
  EXPECT_EQ(Bytes(d20->GetDigest(), d20->GetDigest() + 20), Bytes(20, 0));
  EXPECT_FALSE(Dirty(d20));
  EXPECT_EQ(SaveBytes(d20), Hex("06 01 00 00 00 09 14 00 00 00") + Bytes(20, 0));
  uint64_t size = 0;
  qvtest::Persistable(d20)->GetSizeMax(&size);
  // Version 5, item header 5 and the 20 digest bytes.
  EXPECT_EQ(size, 30u);

  auto d32 = NewDigest(qv::CDigest32Impl::CLASS_ID);
  void* out = nullptr;
  // A digest answers to the common interface and to the one of its own width. Each successful
  // query adds a reference, released in the loop.
  for (const GUID& id : {qv::IID_IDigest, qv::CDigest32Impl::INTERFACE_ID}) {
    ASSERT_EQ(d32->QueryInterface(id, &out), qv::Result::Ok);
    static_cast<qv::IObject*>(out)->Release();
  }
  EXPECT_EQ(d32->QueryInterface(qv::CDigest16Impl::INTERFACE_ID, &out), qv::Result::NoInterface);
  EXPECT_EQ(out, nullptr);
}

TEST(DigestObject, CopyCloneAndLoad) {
  auto d16 = NewDigest(qv::CDigest16Impl::CLASS_ID);
  auto d64 = NewDigest(qv::CDigest64Impl::CLASS_ID);
  Bytes ones(64, 1);
  d64->SetDigest(ones.data());
  EXPECT_TRUE(Dirty(d64));
  // Cleared so that the check after CopyFrom shows whether the copy itself touches the flag.
  qvtest::Persistable(d64)->SetDirty(false);
  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(d64, qv::IID_ICloneable);
  // Only a digest of the same width is accepted: 16 bytes cannot fill 64.
  EXPECT_FALSE(cloneable->CopyFrom(d16));
  EXPECT_EQ(Bytes(d64->GetDigest(), d64->GetDigest() + 64), ones);
  auto other = NewDigest(qv::CDigest64Impl::CLASS_ID);
  Bytes twos(64, 2);
  other->SetDigest(twos.data());
  EXPECT_TRUE(cloneable->CopyFrom(other));
  EXPECT_EQ(d64->GetDigest()[63], 2);
  EXPECT_FALSE(Dirty(d64)) << "CopyFrom leaves the flag";

  // A digest of another width is put in the out pointer to show that its type does not matter. It
  // must not be released here as well.
  qv::IObject* previous = qv::FindBuiltInObject(qv::CDigest16Impl::CLASS_ID)();
  qv::IObject* out = previous;  // released by Clone
  ASSERT_TRUE(cloneable->Clone(&out));
  auto clone = Take(out);
  // A cloned digest starts out dirty, where cloned text and memory start out unmarked. The load
  // below then clears the flag.
  EXPECT_TRUE(Dirty(clone));
  Bytes saved = SaveBytes(d64);
  ASSERT_TRUE(LoadBytes(clone, saved));
  EXPECT_FALSE(Dirty(clone));

  // A failed load leaves the bytes as they were.
  auto d32 = NewDigest(qv::CDigest32Impl::CLASS_ID);
  Bytes threes(32, 3);
  d32->SetDigest(threes.data());
  // The stored length must match the width exactly, so both a shorter and a longer form are
  // refused.
  EXPECT_FALSE(LoadBytes(d64, SaveBytes(d32))) << "a shorter digest";
  EXPECT_EQ(d64->GetDigest()[0], 2);
  EXPECT_FALSE(LoadBytes(d32, saved)) << "a longer digest";
  EXPECT_EQ(d32->GetDigest()[0], 3);
}

TEST(IndexCollection, AppendsPositionsAndSetters) {
  auto list = Take(qv::CIndexValueCollectionImpl::Create());
  EXPECT_TRUE(list->AddLong(5));
  EXPECT_TRUE(list->AddStringW(TEXT("text")));
  EXPECT_TRUE(list->AddBool(true));
  // The entries behind the removed one move up, so the text that was at position 1 is now at 0.
  EXPECT_TRUE(list->Remove(0));
  EXPECT_EQ(list->GetCount(), 2u);
  EXPECT_EQ(list->GetType(0), ValueType::StringW);
  EXPECT_FALSE(list->SetLong(2, 1)) << "setters never grow the list";
  EXPECT_EQ(list->GetCount(), 2u);
  EXPECT_TRUE(list->SetLong(1, 9));
  EXPECT_EQ(list->GetType(1), ValueType::Long);
  // A position past the end answers Empty instead of failing, so GetType cannot show whether the
  // entry exists.
  EXPECT_EQ(list->GetType(5), ValueType::Empty);
  EXPECT_FALSE(list->Remove(2));

  EXPECT_FALSE(list->AddObject(nullptr));
  EXPECT_FALSE(list->AddBinary(nullptr, 3));
  // Appending zero bytes is refused and adds no entry, although a key/value collection accepts an
  // empty Binary under a key.
  EXPECT_FALSE(list->AddBinary("x", 0));
  EXPECT_EQ(list->GetCount(), 2u);
  list->SetDeepCopy(true);
  auto plain = Take(qvtest::CPlainObject::Create());
  // With deep copy on, the object has to be cloned. The entry is appended before that fails, so
  // after a false result the caller still has an entry of kind Object to remove.
  EXPECT_FALSE(list->AddObject(plain)) << "no ICloneable to clone with";
  EXPECT_EQ(list->GetCount(), 3u) << "the failed append stays";
  EXPECT_EQ(list->GetType(2), ValueType::Object);

  CObjectPtr<qv::ICloneable> cloneable;
  cloneable.QueryFrom(list, qv::IID_ICloneable);
  auto target = Take(qv::CIndexValueCollectionImpl::Create());
  CObjectPtr<qv::ICloneable> targetCloneable;
  targetCloneable.QueryFrom(target, qv::IID_ICloneable);
  // Takes out the entry left by the failed append, so the copy below works on the two good ones.
  list->Remove(2);
  ASSERT_TRUE(targetCloneable->CopyFrom(list));
  EXPECT_EQ(target->GetCount(), 2u);
  auto kv = Take(qv::CKeyValueCollectionImpl::Create());
  // A key/value collection is no valid source for a list, and the target keeps its entries.
  EXPECT_FALSE(targetCloneable->CopyFrom(kv));
  EXPECT_EQ(target->GetCount(), 2u);
  qv::IObject* out = nullptr;
  ASSERT_TRUE(cloneable->Clone(&out));
  auto clone = Take(out);
  CObjectPtr<qv::IIndexValueCollection> cloneList;
  cloneList.QueryFrom(clone, qv::IID_IIndexValueCollection);
  EXPECT_EQ(cloneList->GetCount(), 2u);
}

TEST(CollectionValue, StringsAndBytesSizedFromTheEntry) {
  auto kv = Take(qv::CKeyValueCollectionImpl::Create());
  kv->SetStringA(1, "abc");
  kv->SetStringW(2, TEXT("\u00e9\u00e8\u20ac"));  // six UTF-8 bytes for three characters
  kv->SetDWORD(3, 7);
  kv->SetBinary(4, "xyz", 3);
  kv->SetBinary(5, nullptr, 0);

  CStringW wide;
  EXPECT_TRUE(qv::GetStringValueW(kv, 1, wide));
  EXPECT_EQ(wide, TEXT("abc"));
  CStringA narrow;
  // Sizing by characters would cut this text: the three wide characters become 2 + 2 + 3 = 7
  // bytes.
  EXPECT_TRUE(qv::GetStringValueA(kv, 2, narrow)) << "sized from the converted text";
  EXPECT_EQ(narrow, "\xc3\xa9\xc3\xa8\xe2\x82\xac");
  EXPECT_FALSE(qv::GetStringValueA(kv, 3, narrow)) << "numbers are not text";
  EXPECT_TRUE(narrow.IsEmpty());
  narrow = "stale";
  EXPECT_FALSE(qv::GetStringValueA(kv, 9, narrow));
  EXPECT_TRUE(narrow.IsEmpty()) << "a failed read leaves nothing stale";
  kv->SetAutoConvert(false);
  CStringW fresh;
  // The entry is narrow, so with conversion switched off it cannot be read as wide text.
  EXPECT_FALSE(qv::GetStringValueW(kv, 1, fresh));
  EXPECT_TRUE(fresh.IsEmpty());
  EXPECT_FALSE(qv::GetStringValueA(nullptr, 1, narrow));

  qv::CMemory bytes;
  EXPECT_TRUE(qv::GetBinaryValue(kv, 4, bytes));
  EXPECT_EQ(bytes.GetSize(), 3u);
  // False does not mean the key is missing: entry 5 exists and is a Binary of zero bytes.
  EXPECT_FALSE(qv::GetBinaryValue(kv, 5, bytes)) << "an empty entry";
  EXPECT_TRUE(qv::SetStringValueA(kv, 6, CStringA("set")));
  EXPECT_EQ(kv->GetType(6), ValueType::StringA);
}
