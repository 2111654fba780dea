/*
 * Counts nesting per thread. A refused level raises the depth too, because its destructor lowers
 * it all the same.
 */
#include "qvValueNesting.h"

namespace qv {
namespace {

thread_local uint32_t t_depth = 0;
thread_local bool t_refused = false;

}  // namespace

// At depth 63 the 64th level still enters; at 64 the next is refused.
CValueNestingGuard::CValueNestingGuard() : m_entered(t_depth < MAX_VALUE_NESTING) {
  if (t_depth == 0) {
    t_refused = false;
  }
  if (!m_entered) {
    t_refused = true;
  }
  ++t_depth;
}

CValueNestingGuard::~CValueNestingGuard() { --t_depth; }

bool CValueNestingGuard::Refused() { return t_refused; }

}  // namespace qv
