// The objects of the service manager library.
#include "ServiceObjects.h"
#include "qvSiblingModule.h"

namespace {

// The host process and module classes need no entry: callers get them from the manager's
// GetHostProcesses and then from GetModules.
const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<qvsvc::CServiceManager>(qv::CLSID_ServiceManager),
    qvsib::MakeEntry<qvsvc::CForceLoad>(qv::CLSID_ForceLoad),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
