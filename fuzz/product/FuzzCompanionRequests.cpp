// The request checks of the companion services and the profile server on key/value collections
// loaded from arbitrary bytes: a request is accepted or refused whole, never a crash.
#include <cstdint>

#include "CompanionRequests.h"
#include "ProfileRequest.h"
#include "qvKeyValueCollection.h"
#include "qvMemoryStreamImpl.h"
#include "qvPersistable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::CObjectPtr<qv::IKeyValueCollection> request;
  request.Attach(qv::CKeyValueCollectionImpl::Create());
  qv::CObjectPtr<qv::IPersistable> persistable;
  persistable.QueryFrom(request, qv::IID_IPersistable);
  qv::CObjectPtr<qv::IDataStream> stream;
  stream.Attach(qv::CMemoryStreamImpl::Create());
  if (!request || !persistable || !stream) return 0;
  if (size != 0) {
    stream->Write(data, size);
    stream->SetPosition(0);
  }
  if (!persistable->Load(stream)) return 0;
  companion::StatsWrite write;
  if (SUCCEEDED(companion::CheckStatsWrite(request, write)) &&
      (write.action > 1 || write.key.empty() || write.key.size() > companion::MAX_TEXT))
    __builtin_trap();
  companion::UsageEvent event;
  if (SUCCEEDED(companion::CheckUsageEvent(request, event)) && event.pairs.size() > 64) __builtin_trap();
  GUID command;
  companion::CheckUiCommand(request, command);
  companion::CheckPolicyWhitelist(request);
  bool flag0 = false;
  bool flag1 = false;
  if (SUCCEEDED(zractmgr::CheckProfileRequest(request, flag0, flag1)) && request->GetCount() != 2) __builtin_trap();
  return 0;
}
