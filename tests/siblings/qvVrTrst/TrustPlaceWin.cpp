#include "TrustTestSupport.h"

namespace trusttest {

// The libraries beside the test program: the loader looks there after the copy's own folder.
void LetCopiesFindTheirLibraries() { SetDllDirectoryW(qvtest::CSiblingLibrary::ProgramFolder().c_str()); }

}  // namespace trusttest
