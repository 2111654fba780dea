// Digest objects: one fixed-width hash value (16, 20, 32 or 64 bytes) as a value object that
// travels in collections, saves, loads, copies and clones. They store bytes and compute nothing.
#pragma once

#include <cstdint>

#include "qvHostedObject.h"
#include "qvPersistable.h"
#include "qvPersistableForwarder.h"
#include "qvSerializeBase.h"

namespace qv {

enum class DigestType : uint32_t {
  Digest16 = 1,
  Digest20 = 2,
  Digest32 = 3,
  Digest64 = 4,
};

// {ED2A74D7-92B5-46B2-A409-AAD3F9B369C7}: answered by every width.
inline constexpr GUID IID_IDigest = {0xED2A74D7, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};

class IDigest : public IObject {
 public:
  virtual DigestType GetDigestType() = 0;
  // Copies exactly the width's bytes and marks the object dirty.
  virtual bool SetDigest(const uint8_t* bytes) = 0;
  // The width's bytes inside the object.
  virtual const uint8_t* GetDigest() = 0;

 protected:
  ~IDigest() = default;
};

// Width, class id and width-specific interface id of each digest type.
template <DigestType TType>
struct DigestTraits;
template <>
struct DigestTraits<DigestType::Digest16> {
  static constexpr uint32_t WIDTH = 16;
  static constexpr GUID CLASS_ID = {0x4FDA34C1, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
  static constexpr GUID INTERFACE_ID = {0xED2A74D8, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
};
template <>
struct DigestTraits<DigestType::Digest20> {
  static constexpr uint32_t WIDTH = 20;
  static constexpr GUID CLASS_ID = {0x4FDA34C2, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
  static constexpr GUID INTERFACE_ID = {0xED2A74D9, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
};
template <>
struct DigestTraits<DigestType::Digest32> {
  static constexpr uint32_t WIDTH = 32;
  static constexpr GUID CLASS_ID = {0x4FDA34C3, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
  static constexpr GUID INTERFACE_ID = {0xED2A74DA, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
};
template <>
struct DigestTraits<DigestType::Digest64> {
  static constexpr uint32_t WIDTH = 64;
  static constexpr GUID CLASS_ID = {0x4FDA34C4, 0x9899, 0x494C, {0xA3, 0x3D, 0x72, 0xBA, 0x6B, 0xB0, 0xF4, 0xFD}};
  static constexpr GUID INTERFACE_ID = {0xED2A74DB, 0x92B5, 0x46B2, {0xA4, 0x09, 0xAA, 0xD3, 0xF9, 0xB3, 0x69, 0xC7}};
};

// The bytes are read and written without the lock; a caller that shares a digest between
// threads while it changes keeps its own lock. The lock guards the dirty flag and whole saves
// and loads.
template <DigestType TType>
class CDigestImpl : public CHostedObject,
                    public IDigest,
                    public CPersistableForwarder<CDigestImpl<TType>>,
                    public ICloneable,
                    public CSerializeBase {
 public:
  static constexpr uint32_t WIDTH = DigestTraits<TType>::WIDTH;
  static constexpr GUID CLASS_ID = DigestTraits<TType>::CLASS_ID;
  static constexpr GUID INTERFACE_ID = DigestTraits<TType>::INTERFACE_ID;

  // A new, all-zero, clean digest with one reference through IDigest; null on failure.
  static IObject* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  DigestType GetDigestType() override { return TType; }
  bool SetDigest(const uint8_t* bytes) override;
  const uint8_t* GetDigest() override { return m_digest; }

  // ICloneable
  bool CopyFrom(IObject* other) override;
  // Releases what *out held; the clone is dirty.
  bool Clone(IObject** out) override;

  // The version, then the bytes as one Binary item of the width.
  using CPersistableForwarder<CDigestImpl<TType>>::Save;
  using CPersistableForwarder<CDigestImpl<TType>>::Load;
  bool Save(CArchive& archive) override;
  // A failure leaves the bytes as they were.
  bool Load(CArchive& archive) override;

  CSerializeBase& Serializer() { return *this; }

 private:
  CDigestImpl() = default;
  ~CDigestImpl() override;

  uint8_t m_digest[WIDTH] = {};
};

using CDigest16Impl = CDigestImpl<DigestType::Digest16>;
using CDigest20Impl = CDigestImpl<DigestType::Digest20>;
using CDigest32Impl = CDigestImpl<DigestType::Digest32>;
using CDigest64Impl = CDigestImpl<DigestType::Digest64>;

extern template class CDigestImpl<DigestType::Digest16>;
extern template class CDigestImpl<DigestType::Digest20>;
extern template class CDigestImpl<DigestType::Digest32>;
extern template class CDigestImpl<DigestType::Digest64>;

}  // namespace qv
