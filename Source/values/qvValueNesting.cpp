#include "qvValueNesting.h"

namespace qv {
namespace {

thread_local uint32_t t_depth = 0;

}  // namespace

CValueNestingGuard::CValueNestingGuard() : m_entered(t_depth < MAX_VALUE_NESTING) { ++t_depth; }

CValueNestingGuard::~CValueNestingGuard() { --t_depth; }

}  // namespace qv
