// The objects of the shared-objects module.
#include "SharedObjectsRoot.h"
#include "qvSiblingModule.h"

namespace {

const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<zrshd::CSharedObjectsRoot>(qv::CLSID_SharedObjectsRoot),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  // ENTRIES has static storage, so the table may go on using it after this call returns.
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
