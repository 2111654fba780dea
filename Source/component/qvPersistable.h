// Interfaces of objects that can be saved, measured, copied and cloned.
#pragma once

#include "qvObject.h"

namespace qv {

class IDataStream;

// {E53AF6AF-D199-4FB5-BD18-4D072CD35694}
inline constexpr GUID IID_IPersistable = {0xE53AF6AF, 0xD199, 0x4FB5, {0xBD, 0x18, 0x4D, 0x07, 0x2C, 0xD3, 0x56, 0x94}};
// {BA592838-A334-47FD-A894-B0F4691BB38C}
inline constexpr GUID IID_ICloneable = {0xBA592838, 0xA334, 0x47FD, {0xA8, 0x94, 0xB0, 0xF4, 0x69, 0x1B, 0xB3, 0x8C}};

class IPersistable : public IObject {
 public:
  // The exact number of bytes Save would write now.
  virtual bool GetSizeMax(uint64_t* size) = 0;
  virtual bool Save(IDataStream* stream) = 0;
  virtual bool Load(IDataStream* stream) = 0;
  virtual bool IsDirty() = 0;
  virtual bool SetDirty(bool dirty) = 0;
  virtual bool GetClassId(GUID* objectId) = 0;

 protected:
  ~IPersistable() = default;
};

class ICloneable : public IObject {
 public:
  // Copies the content of another object of the same kind into this one.
  virtual bool CopyFrom(IObject* other) = 0;
  // A new object of the same class and content, with one reference, through its primary interface.
  virtual bool Clone(IObject** out) = 0;

 protected:
  ~ICloneable() = default;
};

}  // namespace qv
