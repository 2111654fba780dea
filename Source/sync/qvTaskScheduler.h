// A locked first-in, first-out queue of tasks; a derived class decides how they get run.
#pragma once

#include "qvCriticalSection.h"

#include <list>

namespace qv {

class ITask;

struct TaskEntry {
  ITask* task;
  HANDLE completionEvent;  // may be NULL
  bool deleteTask;
};

class ITask {
 public:
  virtual ~ITask() = default;
  virtual void Run(void* context, TaskEntry& entry) = 0;
};

class CTaskScheduler {
 public:
  explicit CTaskScheduler(size_t maxLength = 0) : m_maxLength(maxLength) {}
  // Queued tasks are not deleted.
  virtual ~CTaskScheduler() = default;
  CTaskScheduler(const CTaskScheduler&) = delete;
  CTaskScheduler& operator=(const CTaskScheduler&) = delete;

  // False when the queue is full (maxLength 0: unlimited) or memory runs out.
  virtual bool Enqueue(ITask* task, HANDLE completionEvent, bool deleteTask);
  virtual bool Dequeue(TaskEntry& out);
  virtual void RunTask(void* context, TaskEntry& entry);

 protected:
  virtual void OnTaskQueued() = 0;

 private:
  size_t m_maxLength;
  std::list<TaskEntry> m_queue;
  CCriticalSection m_lock;
};

}  // namespace qv
