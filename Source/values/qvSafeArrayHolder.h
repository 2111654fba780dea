// Holders of one-dimensional SAFEARRAYs inside a VARIANT: an array of VARIANTs and an array of
// bytes. A holder works on its own VARIANT or on one attached from outside, which it never owns
// beyond clearing it on Attach, Create and Release.
#pragma once

#include <windows.h>

#include <cstdint>

namespace qv {

namespace detail {
// End every lock / every data access that is still open on an array.
void UnlockCompletely(SAFEARRAY* psa);
void UnaccessCompletely(SAFEARRAY* psa);
}  // namespace detail

// What both holders share; TEndUse undoes the outstanding uses of the array before it is cleared.
template <void (*TEndUse)(SAFEARRAY*)>
class CSafeArrayHolder {
 public:
  CSafeArrayHolder() : m_current(&m_own) { VariantInit(&m_own); }
  virtual ~CSafeArrayHolder() {
    m_current = &m_own;
    Release();
  }
  CSafeArrayHolder(const CSafeArrayHolder&) = delete;
  CSafeArrayHolder& operator=(const CSafeArrayHolder&) = delete;

  bool Attach(VARIANT* value);
  void Release();
  uint32_t GetCount();
  // Moves the current VARIANT into `out` (whose old content is cleared).
  bool Detach(VARIANT* out);

 protected:
  VARIANT* Current() { return m_current; }

 private:
  VARIANT m_own;
  VARIANT* m_current;
};

class CVariantSafeArray : public CSafeArrayHolder<detail::UnlockCompletely> {
 public:
  bool Create(long count);
  bool Lock();
  bool Unlock();
  VARIANT* GetElement(uint32_t index);
};

class CByteSafeArray : public CSafeArrayHolder<detail::UnaccessCompletely> {
 public:
  bool Create(uint32_t count);
  BYTE* AccessData();
  bool UnaccessData();
};

extern template class CSafeArrayHolder<detail::UnlockCompletely>;
extern template class CSafeArrayHolder<detail::UnaccessCompletely>;

}  // namespace qv
