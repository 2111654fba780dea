// Loads a key/value or index collection (first byte) from arbitrary bytes while metering the
// heap: the whole load, nested objects and VARIANT arrays included, must stay within a small
// multiple of its input, whatever counts the input claims.
#include <cstdint>
#include <cstdio>

#include "AllocationMeter.h"
#include "qvIndexValueCollection.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryStreamImpl.h"

namespace {

constexpr uint64_t FACTOR = 64;
constexpr uint64_t FIXED = 64 * 1024;  // the objects and traces any load has, whatever its size

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) {
    return 0;
  }
  qv::CObjectPtr<qv::IDataStream> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  if (size > 1) {
    stream->Write(data + 1, size - 1);
    stream->SetPosition(0);
  }
  qv::CObjectPtr<qv::IObject> object;
  object.Attach(data[0] % 2 == 0 ? static_cast<qv::IObject*>(qv::CKeyValueCollectionImpl::Create())
                                  : static_cast<qv::IObject*>(qv::CIndexValueCollectionImpl::Create()));
  qv::CObjectPtr<qv::IPersistable> persistable;
  persistable.QueryFrom(object, qv::IID_IPersistable);
  qvtest::CAllocationMeter meter;
  if (!meter.Start()) {
    __builtin_trap();  // a fuzz build always has the hooks
  }
  persistable->Load(stream);
  uint64_t peak = meter.Stop();
  if (peak > FACTOR * size + FIXED) {
    std::fprintf(stderr, "load of %zu bytes took %llu bytes at its peak\n", size, static_cast<unsigned long long>(peak));
    __builtin_trap();
  }
  return 0;
}
