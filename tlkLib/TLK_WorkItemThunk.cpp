/*
 * Runs a stored callable for a pool worker; an empty callable makes Execute do nothing.
 */
#include "TLK_WorkItemThunk.h"

#include "qvExceptionInfo.h"

namespace tlk {

void CWorkItemThunk::Execute(HANDLE hPoolStopEvent) {
  if (!m_callable) return;
  qv::CExceptionInfo info;
  try {
    m_callable(hPoolStopEvent);
    return;
  }
  QV_CATCH_STD(info)
  QV_TRACE_EXCEPTION(info);
}

}  // namespace tlk
