// Making a window stream for an archive's CreateStream.
#pragma once

#include <new>
#include <utility>

#include "qvArchiveStream.h"
#include "qvExceptionInfo.h"

namespace qv {

// A new window of type TWindow with one reference in *out; false when it cannot be made.
template <class TWindow, class... Args>
bool MakeArchiveWindow(IDataStream** out, Args&&... args) {
  *out = nullptr;
  CExceptionInfo info;
  try {
    TWindow* window = new TWindow(std::forward<Args>(args)...);
    window->AddRef();
    *out = window;
  }
  QV_CATCH_COMMON(info)
  if (info.IsSet()) {
    QV_TRACE_EXCEPTION(info);
    return false;
  }
  return true;
}

}  // namespace qv
