// The byte sink and source that persistable objects are saved to and loaded from.
#pragma once

#include <cstdint>

#include "qvObject.h"

namespace qv {

// {5ADE9677-53A9-4827-A659-5595C923EFE3}
inline constexpr GUID IID_IDataStream = {0x5ADE9677, 0x53A9, 0x4827, {0xA6, 0x59, 0x55, 0x95, 0xC9, 0x23, 0xEF, 0xE3}};

// A stream has a size and a position; transfers are whole blocks, all or nothing.
class IDataStream : public IObject {
 public:
  virtual bool GetSize(uint64_t* size) = 0;
  // Exactly `size` bytes long afterwards, positioned at 0.
  virtual bool SetSize(uint64_t size) = 0;
  virtual bool GetPosition(uint64_t* position) = 0;
  // Any position from 0 to the size.
  virtual bool SetPosition(uint64_t position) = 0;
  virtual bool Write(const void* data, uint64_t count) = 0;
  virtual bool Read(void* buffer, uint64_t count) = 0;

 protected:
  ~IDataStream() = default;
};

// QueryInterface of the stream objects: the all-zero id and IDataStream only.
Result QueryDataStream(IDataStream* self, const GUID& interfaceId, void** out);

}  // namespace qv
