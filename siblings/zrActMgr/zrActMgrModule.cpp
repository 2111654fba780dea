// The objects of the profile-server library.
#include "ProfileServer.h"
#include "qvSiblingModule.h"

namespace {

const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<zractmgr::CProfileServerService>(qv::CLSID_ProfileServerService),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  // The table is built once, on the first call, even when several threads ask at the same time.
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
