// The e2e plug-in's toolbar and information bar on a tab: shown with pages of this module, their
// events recorded, and timed reads of the tab's page through their elements.
#pragma once

#include <cstdint>

#include "IServiceRegistry.h"

namespace e2e {

// Shows both surfaces of the tab of `contextId`. With `bench`, the toolbar's element reads are
// repeated for the benchmark once its page has loaded.
void ShowSurfaces(IServiceRegistry* registry, uint32_t contextId, bool bench);

}  // namespace e2e
