/*
 * Entries wait in a locked list: Enqueue appends one and then calls the derived class's
 * OnTaskQueued, Dequeue hands out the oldest, and RunTask runs it, signals its event and deletes
 * the task if asked.
 */
#include "qvTaskScheduler.h"

#include "qvExceptionInfo.h"
#include "qvLockGuard.h"
#include "qvTrace.h"

namespace qv {

bool CTaskScheduler::Enqueue(ITask* task, HANDLE completionEvent, bool deleteTask) {
  {
    CLockGuard guard(m_lock);
    if (m_maxLength != 0 && m_queue.size() >= m_maxLength) {
      QV_TRACE_INFO(1, TEXT("task queue full at %u entries"), static_cast<UINT>(m_maxLength));
      return false;
    }
    CExceptionInfo info;
    try {
      m_queue.push_back(TaskEntry{task, completionEvent, deleteTask});
    }
    QV_CATCH_COMMON(info)
    if (info.IsSet()) {
      QV_TRACE_EXCEPTION(info);
      return false;
    }
  }
  // Runs after the guard's scope has closed, so an override can call Dequeue without m_lock being
  // held.
  OnTaskQueued();
  return true;
}

bool CTaskScheduler::Dequeue(TaskEntry& out) {
  CLockGuard guard(m_lock);
  if (m_queue.empty()) return false;
  out = m_queue.front();
  m_queue.pop_front();
  return true;
}

void CTaskScheduler::RunTask(void* context, TaskEntry& entry) {
  entry.task->Run(context, entry);
  if (entry.completionEvent != nullptr) SetEvent(entry.completionEvent);
  if (entry.deleteTask) {
    delete entry.task;
    entry.task = nullptr;
  }
}

}  // namespace qv
