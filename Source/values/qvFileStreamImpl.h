// A data stream over an open file: the file pointer is the position, the file's size the size.
#pragma once

#include "qvCriticalSection.h"
#include "qvDataStream.h"
#include "qvFile.h"
#include "qvHostedObject.h"

namespace qv {

class CFileStreamImpl : public CHostedObject, public IDataStream {
 public:
  // A new stream with a closed file and one reference; null when it cannot be made.
  static CFileStreamImpl* Create();

  Result QueryInterface(const GUID& interfaceId, void** out) override;
  QV_HOSTED_OBJECT_REFCOUNT()

  bool GetSize(uint64_t* size) override;
  bool SetSize(uint64_t size) override;
  bool GetPosition(uint64_t* position) override;
  bool SetPosition(uint64_t position) override;
  // Counts travel to the file as 32-bit numbers; larger ones fail.
  bool Write(const void* data, uint64_t count) override;
  bool Read(void* buffer, uint64_t count) override;

  // The file object, which the creator opens.
  CFile* GetFile();

 private:
  CFileStreamImpl() = default;
  ~CFileStreamImpl() override = default;

  CFile m_file;
  CCriticalSection m_lock;
};

}  // namespace qv
