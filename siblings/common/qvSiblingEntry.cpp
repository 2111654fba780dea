// How a sibling learns its module handle here: where its image starts, as the platform's loader
// counts it.
#include <dlfcn.h>

#include "qvModuleState.h"

namespace {

__attribute__((constructor)) void RememberModule() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&RememberModule), &info) != 0) {
    qv::SetCurrentModule(static_cast<HMODULE>(info.dli_fbase));
  }
}

}  // namespace
