// A work item that runs one callable: the pool's way of running a lambda.
#pragma once

#include <windows.h>

#include <functional>
#include <utility>

#include "TLK_WorkItemPool.h"

namespace tlk {

class CWorkItemThunk : public IWorkItem {
 public:
  using Callable = std::function<void(HANDLE hPoolStopEvent)>;

  explicit CWorkItemThunk(Callable callable) : m_callable(std::move(callable)) {}

  // Runs the callable; memory exhaustion and the class library's exceptions are recorded and
  // traced here, so the worker goes on with the next item.
  void Execute(HANDLE hPoolStopEvent) override;
  DWORD GetType() override { return 0; }

 private:
  Callable m_callable;
};

}  // namespace tlk
