/*
 * All four functions run the one Assign template, where the pair of source and target types
 * decides whether the string class copies or converts.
 */
#include "qvValueText.h"

#include "qvExceptionInfo.h"

namespace qv {
namespace {

template <class TDst, class TSrc>
bool Assign(const TSrc* src, TDst& dst) {
  CExceptionInfo info;
  try {
    if (src == nullptr) {
      dst.Empty();
    } else {
      dst = src;
    }
  }
  // A caught exception shows only in info being set, so the result hangs on it.
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return true;
}

}  // namespace

bool CValueText::Copy(const WCHAR* src, CStringW& dst) { return Assign(src, dst); }
bool CValueText::CopyA(const char* src, CStringA& dst) { return Assign(src, dst); }
bool CValueText::ToAnsi(const WCHAR* src, CStringA& dst) { return Assign(src, dst); }
bool CValueText::ToWide(const char* src, CStringW& dst) { return Assign(src, dst); }

}  // namespace qv
