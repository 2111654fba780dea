/*
 * Collects threads that could not be joined where they ended their channel, and joins them in the
 * destructor of a global object, which runs at unload or process exit.
 */
#include "IpcThreads.h"

#include <mutex>
#include <vector>

namespace qvipc {
namespace {

class CUnloadJoiner {
 public:
  ~CUnloadJoiner() {
    std::vector<std::thread> threads;
    {
      // Only the swap needs the lock; a join can last as long as its thread.
      std::lock_guard<std::mutex> guard(m_lock);
      threads.swap(m_threads);
    }
    for (auto& thread : threads)
      if (thread.joinable()) thread.join();
  }
  void Add(std::thread&& thread) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_threads.push_back(std::move(thread));
  }

 private:
  std::mutex m_lock;
  std::vector<std::thread> m_threads;
};

CUnloadJoiner g_joiner;

}  // namespace

void JoinAtUnload(std::thread&& thread) {
  if (thread.joinable()) g_joiner.Add(std::move(thread));
}

}  // namespace qvipc
