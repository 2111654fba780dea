// The proxy of the product's profile server, which runs inside the user-session service host; the
// server is loaded there through the service manager when its channel is missing.
#pragma once

#include <windows.h>

#include "CompanionClient.h"
#include "qvIndexValueCollection.h"

class CSharedProfileProxy : public CCompanionClient<CSharedProfileProxy> {
 public:
  static HRESULT ConnectProfileServer(qv::IIpcClient** out);
  static HRESULT EnsureProfileServerLoaded();
  static HRESULT GetProfileInfo(bool flag0, bool flag1, qv::IIndexValueCollection** out);
  static HRESULT GetProfileInfoFlag0(qv::IIndexValueCollection** out) { return GetProfileInfo(true, false, out); }
  static HRESULT GetProfileInfoFlag1(qv::IIndexValueCollection** out) { return GetProfileInfo(false, true, out); }

  // Test seam: the service manager's library goes, so that the next installation's is checked.
  static void ResetForTest();

 private:
  friend class CCompanionClient<CSharedProfileProxy>;
  CSharedProfileProxy() = default;
};

namespace BRAM {
namespace QKF {

HRESULT ForceLoad();

}  // namespace QKF
}  // namespace BRAM
