// COM initialisation of a thread, undone on the same thread.
#pragma once

#include <windows.h>

namespace qv {

enum class ComApartmentMode : UINT {
  Default = 0,            // treated as multithreaded
  MultiThreaded = 1,      // COINIT_MULTITHREADED
  ApartmentThreaded = 2,  // COINIT_APARTMENTTHREADED
  None = 3,               // COM is not initialised
};

class CComApartment {
 public:
  CComApartment() : m_ownerThreadId(0), m_mode(ComApartmentMode::None) {}
  virtual ~CComApartment() { Uninitialize(); }
  CComApartment(const CComApartment&) = delete;
  CComApartment& operator=(const CComApartment&) = delete;

  // S_OK or S_FALSE on success; E_FAIL for an unknown mode; COM's failure otherwise.
  HRESULT Initialize(ComApartmentMode mode);
  // Only on the thread that initialised; refused with an error trace elsewhere.
  void Uninitialize();
  ComApartmentMode GetMode() const { return m_mode; }

 private:
  DWORD m_ownerThreadId;
  ComApartmentMode m_mode;
};

}  // namespace qv
