// Loads a value object from arbitrary bytes: a failure is a clean false, never a crash, a hang or
// a huge allocation. The round-trip target also checks that whatever loads saves back to bytes
// that load and save to the same bytes again.
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvBuiltInObjects.h"
#include "qvDigestObject.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryObject.h"
#include "qvMemoryStreamImpl.h"
#include "qvStringObject.h"

namespace {

qv::CObjectPtr<qv::IDataStream> StreamOf(const uint8_t* data, size_t size) {
  qv::CObjectPtr<qv::IDataStream> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  if (size != 0) {
    stream->Write(data, size);
    stream->SetPosition(0);
  }
  return stream;
}

qv::CObjectPtr<qv::IPersistable> NewObject(const GUID& classId) {
  qv::CObjectPtr<qv::IObject> object;
  object.Attach(qv::FindBuiltInObject(classId)());
  qv::CObjectPtr<qv::IPersistable> persistable;
  persistable.QueryFrom(object, qv::IID_IPersistable);
  return persistable;
}

bool Load(const GUID& classId, const uint8_t* data, size_t size, std::vector<uint8_t>* saved) {
  auto object = NewObject(classId);
  auto stream = StreamOf(data, size);
  if (!object->Load(stream)) {
    return false;
  }
  if (saved != nullptr) {
    qv::CObjectPtr<qv::CMemoryStreamImpl> out;
    out.Attach(qv::CMemoryStreamImpl::Create());
    if (!object->Save(out)) {
      return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(out->GetMemory()->GetData());
    saved->assign(bytes, bytes + out->GetMemory()->GetSize());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) {
    return 0;
  }
#if QV_FUZZ_ARCHIVE == 1
  Load(qv::IID_IKeyValueCollection, data, size, nullptr);
#elif QV_FUZZ_ARCHIVE == 2
  Load(qv::IID_IIndexValueCollection, data, size, nullptr);
#elif QV_FUZZ_ARCHIVE == 3
  Load(qv::IID_IString, data, size, nullptr);
#elif QV_FUZZ_ARCHIVE == 4
  Load(qv::IID_IMemory, data, size, nullptr);
#elif QV_FUZZ_ARCHIVE == 5
  if (size != 0) {
    const GUID ids[] = {qv::CDigest16Impl::CLASS_ID, qv::CDigest20Impl::CLASS_ID, qv::CDigest32Impl::CLASS_ID,
                        qv::CDigest64Impl::CLASS_ID};
    Load(ids[data[0] % 4], data + 1, size - 1, nullptr);
  }
#else
  // The first byte picks one of the built-in objects.
  if (size == 0) {
    return 0;
  }
  size_t count = 0;
  const qv::BuiltInObject* objects = qv::GetBuiltInObjects(&count);
  const GUID& classId = objects[data[0] % count].objectId;
  std::vector<uint8_t> first, second;
  if (Load(classId, data + 1, size - 1, &first)) {
    if (!Load(classId, first.data(), first.size(), &second) || first != second) {
      __builtin_trap();
    }
  }
#endif
  return 0;
}
