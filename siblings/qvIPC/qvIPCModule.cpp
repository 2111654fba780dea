// The objects of the inter-process library.
#include "IpcManager.h"
#include "qvSiblingModule.h"

namespace {

const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<qvipc::CIpcManager>(qv::IID_IIpcManager),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
