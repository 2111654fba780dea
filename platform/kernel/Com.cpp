// Per-thread COM apartment record.
#include <qvplatform/com.h>
#include <qvplatform/trace.h>

namespace {
// Counts initialisations per thread and keeps the mode of the first: CoInitializeEx raises the
// count, CoUninitialize lowers it, and CurrentApartment reads both. The record is thread-local, so
// it needs no lock, and mode is -1 exactly while count is 0.
struct CApartmentRecord {
  int mode = -1;  // -1: not initialised
  unsigned count = 0;
};
thread_local CApartmentRecord t_apartment;
constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;
}  // namespace

extern "C" {

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr || (dwCoInit & ~kKnownFlags) != 0) return E_INVALIDARG;
  int mode = (dwCoInit & COINIT_APARTMENTTHREADED) != 0 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
  CApartmentRecord& record = t_apartment;
  if (record.count == 0) {
    record.mode = mode;
    record.count = 1;
    return S_OK;
  }
  // A refused mode leaves the count alone, so it needs no matching CoUninitialize; S_FALSE did
  // count and needs one.
  if (record.mode != mode) return RPC_E_CHANGED_MODE;
  ++record.count;
  return S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  CApartmentRecord& record = t_apartment;
  if (record.count == 0) {
    QVP_TRACE(TRACE_LEVEL_WARNING, 1, "CoUninitialize on a thread without an apartment");
    return;
  }
  if (--record.count == 0) record.mode = -1;
}

}  // extern "C"

namespace qvp {
int CurrentApartment(unsigned* count) {
  if (count != nullptr) *count = t_apartment.count;
  return t_apartment.mode;
}
}  // namespace qvp
