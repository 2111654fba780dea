// The owner's end reaches this process as SIGTERM, which the console control handler takes.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "CompanionStore.h"

namespace companion {
namespace {

// Read before main, as early as this process can know its starter.
const pid_t g_owner = getppid();

}  // namespace

bool EndWithOwner(HANDLE) { return prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && getppid() == g_owner; }

}  // namespace companion
