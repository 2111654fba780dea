// A dispatcher without the browser and tab model: every handler that needs a tab finds none.
#pragma once

#include "ScriptManager.h"

namespace bridge_test {

class CScriptManagerWithoutTabModel : public ScriptManager {
 protected:
  HRESULT TakeBroker() override { return S_OK; }
};

}  // namespace bridge_test
