/*
 * Joins the calling thread to a COM apartment and later leaves it from the same thread. Initialize
 * records the mode and the thread only after success, and Uninitialize, which the destructor also
 * runs, uses both to decide whether a CoUninitialize is owed.
 */
#include "qvComApartment.h"

#include "qvTrace.h"

namespace qv {

HRESULT CComApartment::Initialize(ComApartmentMode mode) {
  HRESULT hr;
  switch (mode) {
    case ComApartmentMode::Default:
    case ComApartmentMode::MultiThreaded:
      QV_TRACE_INFO(1, TEXT("initialising COM: COINIT_MULTITHREADED"));
      hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      break;
    case ComApartmentMode::ApartmentThreaded:
      QV_TRACE_INFO(2, TEXT("initialising COM: COINIT_APARTMENTTHREADED"));
      hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      break;
    case ComApartmentMode::None: hr = S_OK; break;
    default: QV_TRACE_ERROR(3, TEXT("unknown COM apartment mode %u"), static_cast<UINT>(mode)); return E_FAIL;
  }
  // S_FALSE (COM was already initialised on this thread in the same mode) passes as success and is
  // recorded, because it too must be balanced by CoUninitialize.
  if (FAILED(hr)) {
    QV_TRACE_ERROR(4, TEXT("COM initialisation failed, 0x%08x"), static_cast<UINT>(hr));
    return hr;
  }
  m_mode = mode;
  m_ownerThreadId = GetCurrentThreadId();
  return hr;
}

void CComApartment::Uninitialize() {
  if (m_mode == ComApartmentMode::None) return;
  if (GetCurrentThreadId() != m_ownerThreadId) {
    QV_TRACE_ERROR(5, TEXT("COM uninitialisation asked on thread %u, initialised on %u"), GetCurrentThreadId(),
                   m_ownerThreadId);
    return;
  }
  CoUninitialize();
  m_mode = ComApartmentMode::None;
}

}  // namespace qv
