// The check of a profile request: bool keys 0 and 1, nothing else (E_INVALIDARG otherwise).
#pragma once

#include <windows.h>

#include "qvIValueCollection.h"

namespace zractmgr {

HRESULT CheckProfileRequest(qv::IObject* message, bool& flag0, bool& flag1);

}  // namespace zractmgr
