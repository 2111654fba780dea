// The native host's writer to the browser against a pipe of its own making, whose room and modes
// the test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "NativeHostFrames.h"
#include "StdoutWriter.h"

namespace {

constexpr DWORD kBoundMs = 10000;

// Takes `room` bytes from writes that do not wait; a write that waits takes all it is given.
class CPipeStandIn : public nmh::IByteSink {
 public:
  explicit CPipeStandIn(size_t room) : m_room(room) {}

  // Each runs once, on the writer's thread without its lock: in the first write that does not
  // wait, and when writes are set back to not waiting after one waited.
  std::function<void()> inFirstWrite;
  std::function<void()> onWaitEnded;

  bool SetWait(bool wait) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_wait = wait;
      if (!wait && m_waited) hook.swap(onWaitEnded);
    }
    if (hook) hook();
    return true;
  }
  bool Write(const void* data, DWORD size, DWORD* written, DWORD*) override {
    std::function<void()> hook;
    hook.swap(inFirstWrite);
    if (hook) hook();
    std::lock_guard<std::mutex> guard(m_lock);
    const size_t taken = m_wait ? size : std::min<size_t>(size, m_room);
    if (!m_wait) m_room -= taken;
    m_waited = m_waited || m_wait;
    m_bytes.append(static_cast<const char*>(data), taken);
    *written = static_cast<DWORD>(taken);
    m_changed.notify_all();
    return true;
  }

  std::string WaitForBytes(size_t count) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, std::chrono::milliseconds(kBoundMs), [&] { return m_bytes.size() >= count; });
    return m_bytes;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  size_t m_room;
  bool m_wait = true;
  bool m_waited = false;
  std::string m_bytes;
};

}  // namespace

// A frame that comes while another is written finds the writing taken and goes after it, also
// when the pipe takes only part of the first one; a frame that comes while the waiting thread sets
// the mode back (it lets go of its lock then) must not be left in the queue until the next one.
TEST(StdoutWriter, AFrameThatComesWhileAnotherIsWrittenGoesAfterIt) {
  enum class When { InTheFirstWrite, WhileTheWaitEnds };
  const struct {
    When when;
    size_t room;
  } cases[] = {{When::InTheFirstWrite, 1000}, {When::InTheFirstWrite, 16}, {When::WhileTheWaitEnds, 16}};
  for (const auto& c : cases) {
    CPipeStandIn pipe(c.room);
    nmh::CStdoutWriter writer(pipe, [] {});
    writer.Start();
    const std::string first = nmh::EncodeFrame("{\"p\":\"" + std::string(64, 'x') + "\"}");
    const std::string second = nmh::EncodeFrame("{\"b\":2}");
    const auto never = [] { return false; };
    auto enqueueSecond = [&] { std::thread([&] { EXPECT_TRUE(writer.Enqueue(second, never)); }).join(); };
    (c.when == When::InTheFirstWrite ? pipe.inFirstWrite : pipe.onWaitEnded) = enqueueSecond;
    ASSERT_TRUE(writer.Enqueue(first, never));
    EXPECT_EQ(pipe.WaitForBytes(first.size() + second.size()), first + second) << "room " << c.room;
    EXPECT_TRUE(writer.Stop(kBoundMs));
  }
}
