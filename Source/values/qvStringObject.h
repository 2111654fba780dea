// The string object: one narrow (ANSI code page) or wide text as a component object, converted
// to the other form on request.
#pragma once

#include <atlstr.h>

#include <cstring>
#include <string>

#include "qvArchiveSpan.h"
#include "qvHostedObject.h"
#include "qvPersistable.h"
#include "qvPersistableForwarder.h"
#include "qvLockGuard.h"
#include "qvSerializeBase.h"

namespace qv {

// {3F05A321-43B7-4578-93C8-CDC5F64A149A}; also the string object's object id.
inline constexpr GUID IID_IString = {0x3F05A321, 0x43B7, 0x4578, {0x93, 0xC8, 0xCD, 0xC5, 0xF6, 0x4A, 0x14, 0x9A}};

enum class StringType : uint32_t {
  Empty = 0,
  Ansi = 1,
  Wide = 2,
};

// The texts returned point into the object and stay valid until the next operation that changes
// or converts the text.
class IString : public IObject {
 public:
  virtual void Clear() = 0;
  virtual StringType GetStringType() = 0;
  virtual uint64_t GetLength() = 0;
  virtual const char* GetStringA() = 0;
  virtual bool SetStringA(const char* text) = 0;
  virtual bool Set(const WCHAR* text) = 0;
  virtual bool Set(const char* text) = 0;
  virtual const WCHAR* GetStringW() = 0;
  virtual bool SetStringW(const WCHAR* text) = 0;

 protected:
  ~IString() = default;
};

class CStringImpl : public CHostedObject,
                    public IString,
                    public CPersistableForwarder<CStringImpl>,
                    public ICloneable,
                    public CSerializeBase {
 public:
  static constexpr GUID CLASS_ID = IID_IString;
  // The version its saved form begins with.
  static constexpr int32_t STRING_VERSION = 1;

  // New objects with one reference through IString, not dirty; null on failure. When the initial
  // text cannot be copied the object is created empty.
  static IString* Create();
  static IString* CreateA(const char* text);
  static IString* CreateW(const WCHAR* text);

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  void Clear() override;
  StringType GetStringType() override;
  uint64_t GetLength() override;
  const char* GetStringA() override;
  bool SetStringA(const char* text) override;
  bool Set(const WCHAR* text) override;
  bool Set(const char* text) override;
  const WCHAR* GetStringW() override;
  bool SetStringW(const WCHAR* text) override;

  // ICloneable
  bool CopyFrom(IObject* other) override;
  bool Clone(IObject** out) override;

  // The version, the kind as a Long, then the text of that kind.
  using CPersistableForwarder<CStringImpl>::Save;
  using CPersistableForwarder<CStringImpl>::Load;
  bool Save(CArchive& archive) override;
  // Reads into the object without clearing it first.
  bool Load(CArchive& archive) override;
  // Save in place: `place(size, put)` is given, under the object's lock, the size of the saved form
  // and a writer of it into that many bytes; what `place` answers (true once it wrote the form),
  // and the object is then clean, as a save leaves it. False without a call for a text of no kind
  // the object saves.
  template <class Place>
  bool SaveInPlace(Place&& place);
  // Load of a new object from its saved form in place (the bytes of the item it saved itself
  // into); false, with nothing changed, when they are not whole and well formed, and Load then
  // reads them and says what is wrong.
  bool LoadInPlace(const uint8_t* bytes, uint32_t length);

  CSerializeBase& Serializer() { return *this; }

 private:
  CStringImpl() = default;
  CStringImpl(const CStringImpl& source);
  ~CStringImpl() override = default;

  // Copies one text of `kind` in, after a Clear; the caller holds the lock.
  bool Assign(StringType kind, const char* narrow, const WCHAR* wide);

  CStringA m_narrow;
  CStringW m_wide;
  StringType m_eStringType = StringType::Empty;
};

template <class Place>
bool CStringImpl::SaveInPlace(Place&& place) {
  CLockGuard guard(m_lock);
  // As Save writes it: the version, the kind, then the text before its first NUL and one NUL.
  ArchiveItemType item = ArchiveItemType::StringA;
  const void* text = nullptr;
  uint32_t bytes = 0;
  switch (m_eStringType) {
    case StringType::Empty: break;
    case StringType::Ansi: {
      const size_t units = std::char_traits<char>::length(m_narrow.GetString());
      if (units >= 0xFFFFFFF0u) return false;
      text = m_narrow.GetString();
      bytes = static_cast<uint32_t>(units + 1);
      break;
    }
    case StringType::Wide: {
      const size_t units = std::char_traits<WCHAR>::length(m_wide.GetString());
      if (units >= 0x7FFFFFF0u) return false;
      item = ArchiveItemType::StringW;
      text = m_wide.GetString();
      bytes = static_cast<uint32_t>((units + 1) * sizeof(WCHAR));
      break;
    }
    default: return false;
  }
  const uint32_t size = 10 + (text != nullptr ? ARCHIVE_ITEM_HEADER + bytes : 0);
  const auto put = [&](uint8_t* at) {
    at = PutFixedItem(at, ArchiveItemType::Long, STRING_VERSION);
    at = PutFixedItem(at, ArchiveItemType::Long, static_cast<int32_t>(m_eStringType));
    if (text != nullptr) {
      at = PutItemHeader(at, item, bytes);
      std::memcpy(at, text, bytes);  // the text's own NUL ends it
    }
  };
  if (!place(size, put)) return false;
  CSerializeBase::SetDirty(false);
  return true;
}

}  // namespace qv
