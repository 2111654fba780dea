// The objects of the settings library.
#include "SettingsManager.h"
#include "qvSiblingModule.h"

namespace {

// The host process and module classes have no class ID here; callers reach host objects through
// the library that defines them, not through this table.
const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<qvset::CProductSettingsManager>(qv::CLSID_SettingsManager),
    qvsib::MakeEntry<qvset::CStoreFileSettingsManager>(qv::CLSID_SettingsStoreFile),
    qvsib::MakeEntry<qvset::CSettingsCopier>(qv::CLSID_SettingsCopier),
    qvsib::MakeEntry<qvset::CPageAnalysisSettings>(qv::CLSID_PageAnalysisSettings),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  // The count is taken from the array, so four entries give 4 and an added line needs no change
  // here. The table is built on the first call and shared afterwards.
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
