#include "TrustTestSupport.h"

namespace trusttest {

// A copy finds them through its run path, which names the build's bin folder.
void LetCopiesFindTheirLibraries() {}

}  // namespace trusttest
