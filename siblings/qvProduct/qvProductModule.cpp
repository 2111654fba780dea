// The objects of the product library.
#include "ProductObjects.h"
#include "qvSiblingModule.h"

namespace {

// GetObjectTable takes its count from this array's size, so another object needs only one more
// entry here.
const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<qvproduct::CFeatureManagerObject>(qv::CLSID_FeatureManager),
    qvsib::MakeEntry<qvproduct::CUsageStatsObject>(qv::CLSID_UsageStats),
    qvsib::MakeEntry<qvproduct::CHostResolverObject>(qv::CLSID_HostResolver),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  // Holds a pointer to ENTRIES, not a copy.
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
