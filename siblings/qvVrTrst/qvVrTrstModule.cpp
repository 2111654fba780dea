// The objects of the code-signature verifier.
#include "TrustVerifier.h"
#include "qvSiblingModule.h"

namespace {

// Pairs each class id with the class made for it; a class without an entry here is not in the
// table returned below.
const qvsib::ObjectEntry ENTRIES[] = {
    qvsib::MakeEntry<qvtrust::CTrustObject>(qv::CLSID_TrustObject),
    qvsib::MakeEntry<qvtrust::CAddressTrustVerifier>(qv::CLSID_AddressTrustVerifier),
};

}  // namespace

const qvsib::ObjectTable& qvsib::GetObjectTable() {
  static const ObjectTable table{ENTRIES, sizeof(ENTRIES) / sizeof(ENTRIES[0])};
  return table;
}
