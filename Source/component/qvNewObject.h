// Creation of a counted object with the caller's first reference, failing cleanly.
#pragma once

#include "qvExceptionInfo.h"

namespace qv {

// `make` allocates the object (a lambda inside the class, which may keep its constructor private).
// Returns it with one reference added, or null after the failure has been recorded and traced.
template <class Make>
auto NewCountedObject(Make make) -> decltype(make()) {
  CExceptionInfo info;
  try {
    auto* object = make();
    object->AddRef();
    return object;
  }
  QV_CATCH_COMMON(info)
  QV_TRACE_EXCEPTION(info);
  return nullptr;
}

}  // namespace qv
