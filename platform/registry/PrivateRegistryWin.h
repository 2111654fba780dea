// Whether this process runs on the private registry of ResetRegistry.
#pragma once

namespace qvp {
namespace registry {

bool IsPrivate();

}  // namespace registry
}  // namespace qvp
