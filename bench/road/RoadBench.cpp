// The whole road of an extension message without a browser: this program plays the browser on the
// pipes of a real qvNativeHost, which relays to a real qvUserSessionHost on a fresh installation.
// Beside it, in the same run, the browser's own share: the echo host of the end-to-end benchmarks,
// which writes every frame straight back.
//
// Rows (median and p99 of the round trip, one-way rate):
//   road/settings_get_128B_*     a "qvSettingsGet" of 128 bytes answered by the service host;
//                                baseline: the echo host with the same frame
//   road/settings_get_64KB_*,    the same request padded to 64 KB and 1 MB; baseline: the echo
//   road/settings_get_1MB_*      host plus one jsoncpp parse of the same text, measured here
//   road/one_way_into_dispatcher tab messages through the host into the dispatcher, then one
//                                request whose answer closes the flood; baseline: frames through
//                                the echo host and back
// Ours and the baseline are measured in turns, so that a change of the machine's load falls on
// both.
#include <benchmark/benchmark.h>

#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchChild.h"
#include "BenchFolder.h"

namespace {

using benchsupport::CChild;
using Clock = std::chrono::steady_clock;

constexpr const char* ORIGIN = "chrome-extension://ajahfcjlfmhmkbaeipanlgmfbcbdjfmj/";
constexpr int64_t FLOOD = 3000;
constexpr int TURNS = 10;  // ours and the baseline take turns this many times per size

struct CSize {
  const char* name;
  size_t bytes;
  int calls;         // round trips per side
  bool parseInBase;  // the baseline adds one parse of the text
  double medianGoal;  // the ratio of the medians to stay at or under; 0 for none
};
constexpr CSize SIZES[] = {
    // A small request costs a few hops more than the echo's one.
    {"128B", 128, 2000, false, 4.0},
    {"64KB", 64 * 1024, 400, true, 0},
    // A reply must stay within the browser's 1 MiB: the request is one decimal megabyte. Its text
    // is parsed once per process, so little beyond the echo and one parse is left.
    {"1MB", 1000 * 1000, 60, true, 1.5},
};

// A settings read of exactly `bytes` bytes; the reply is the request with the values added.
std::string SettingsGet(size_t bytes) {
  const std::string head =
      "{\"messageName\":\"qvSettingsGet\",\"windowId\":1,\"tabId\":1,"
      "\"key\":\"Dynamic\\\\QEL\\\\Settings\\\\Extension\",\"values\":[{\"name\":\"Count\",\"value\":0}],\"pad\":\"";
  const std::string tail = "\"}";
  std::string text = head;
  if (bytes > head.size() + tail.size()) text.append(bytes - head.size() - tail.size(), 'x');
  return text + tail;
}

// `count` tab messages, framed one after the other.
std::string TabMessages(int64_t count) {
  const std::string one = benchsupport::EncodeFrame("{\"messageName\":\"setActiveTab\",\"windowId\":1,\"tabId\":1}");
  std::string frames;
  frames.reserve(one.size() * static_cast<size_t>(count));
  for (int64_t k = 0; k < count; ++k) frames += one;
  return frames;
}

std::vector<std::string> ChildEnvironment(const std::string& folder) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QV_", 3) != 0) env.emplace_back(*e);
  }
  // Information-level traces would be most of what is measured.
  env.push_back("QV_TRACE=error");
  env.push_back("QV_TRACE_FILE=" + folder + "/trace.log");
  return env;
}

// The installation, its service host, a native host connected to it and the echo host.
class CRoad {
 public:
  bool Start(std::string& error) {
    m_folder = benchsupport::MakeRunFolder("qv_bench_road");
    if (m_folder.empty()) {
      error = "no run folder";
      return false;
    }
    m_env = ChildEnvironment(m_folder);
    const std::string install = m_folder + "/install";
    CChild installer = benchsupport::StartChild({QV_INSTALL_BIN "/qvInstall", install}, m_env);
    std::string ignored(4096, '\0');
    while (read(installer.out, ignored.data(), ignored.size()) > 0) {
    }
    const int status = benchsupport::StopChild(installer);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = "qvInstall failed";
      return false;
    }
    m_service = benchsupport::StartChild({install + "/bin/qvUserSessionHost"}, m_env);
    if (!WaitForChannel()) {
      error = "the service host named no channel";
      return false;
    }
    m_host = benchsupport::StartChild({install + "/bin/qvNativeHost", ORIGIN}, m_env);
    m_echo = benchsupport::StartChild({QV_ECHO_HOST}, m_env);
    if (m_host.pid < 0 || m_echo.pid < 0) {
      error = "a host could not be started";
      return false;
    }
    // The first answer tells that the host is connected and the dispatcher is there; what comes
    // after it (the answers to earlier probes, the host's reconnection notice) is read away. The
    // browser names the tab of the flood before it activates it, as a browser does.
    const std::string probe = benchsupport::EncodeFrame(SettingsGet(128));
    const std::string tab = benchsupport::EncodeFrame(
        "{\"messageName\":\"chromeSetId\",\"windowId\":1,\"tabId\":1,\"incognito\":false,\"windowType\":\"n\"}");
    for (int k = 0; k < 300; ++k) {
      if (!benchsupport::WriteAll(m_host.in, probe.data(), probe.size())) break;
      if (ReadAnswers(m_host.out, 200)) {
        if (!benchsupport::WriteAll(m_host.in, tab.data(), tab.size())) break;
        while (ReadAnswers(m_host.out, 1000)) {
        }
        return true;
      }
    }
    error = "the service host never answered through the native host";
    return false;
  }

  void Stop() {
    benchsupport::StopChild(m_host);
    benchsupport::StopChild(m_echo);
    if (m_service.pid > 0) {
      kill(m_service.pid, SIGTERM);
      benchsupport::StopChild(m_service);
    }
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }

  CChild& Host() { return m_host; }
  CChild& Echo() { return m_echo; }

 private:
  bool WaitForChannel() {
    std::string output;
    char buffer[512];
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && output.find("channel ") == std::string::npos) {
      if (!Readable(m_service.out, 1000)) continue;
      const ssize_t n = read(m_service.out, buffer, sizeof buffer);
      if (n <= 0) return false;
      output.append(buffer, static_cast<size_t>(n));
    }
    return output.find("channel ") != std::string::npos;
  }

  static bool Readable(int fd, int milliseconds) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return select(fd + 1, &set, nullptr, nullptr, &wait) > 0;
  }

  // Reads the frames that come within the time; true when one of them was a settings answer.
  static bool ReadAnswers(int fd, int milliseconds) {
    bool answered = false;
    std::string text;
    while (Readable(fd, milliseconds)) {
      if (!benchsupport::ReadFrame(fd, text)) break;
      answered = answered || text.find("qvSettingsGet") != std::string::npos;
    }
    return answered;
  }

  std::string m_folder;
  std::vector<std::string> m_env;
  CChild m_service;
  CChild m_host;
  CChild m_echo;
};

CRoad* g_road = nullptr;
std::string g_roadError;

CRoad* Road() {
  static bool started = [] {
    g_road = new CRoad;
    if (!g_road->Start(g_roadError)) return false;
    return true;
  }();
  return started ? g_road : nullptr;
}

// One round trip: the frame out, its answer back; nanoseconds, or -1 when the road broke.
double RoundTrip(CChild& child, const std::string& frame, std::string& answer) {
  const auto start = Clock::now();
  if (!benchsupport::WriteAll(child.in, frame.data(), frame.size()) || !benchsupport::ReadFrame(child.out, answer))
    return -1;
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// One strict jsoncpp parse of the text with a reader made beforehand, as the baseline's share.
double ParseOnce(Json::CharReader& reader, const std::string& text) {
  Json::Value value;
  std::string errors;
  const auto start = Clock::now();
  const bool parsed = reader.parse(text.data(), text.data() + text.size(), &value, &errors);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  benchmark::DoNotOptimize(value);
  return parsed ? ns : -1;
}

struct CFigures {
  double oursMedian = 0, oursP99 = 0, baseMedian = 0, baseP99 = 0;
  std::string error;
};

CFigures MeasureSize(const CSize& size) {
  CFigures figures;
  CRoad* road = Road();
  if (road == nullptr) {
    figures.error = g_roadError;
    return figures;
  }
  const std::string text = SettingsGet(size.bytes);
  const std::string frame = benchsupport::EncodeFrame(text);
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::vector<double> ours, echo, parse;
  std::string answer;
  const int perTurn = std::max(1, size.calls / TURNS);
  for (int turn = 0; turn < TURNS; ++turn) {
    for (int k = 0; k < perTurn; ++k) {
      const double ns = RoundTrip(road->Host(), frame, answer);
      if (ns < 0 || answer.find("\"result\"") == std::string::npos) {
        figures.error = "the service host's answer is missing or has no result";
        return figures;
      }
      ours.push_back(ns);
    }
    for (int k = 0; k < perTurn; ++k) {
      const double ns = RoundTrip(road->Echo(), frame, answer);
      if (ns < 0 || answer.size() != text.size()) {
        figures.error = "the echo host's answer is missing";
        return figures;
      }
      echo.push_back(ns);
    }
    if (size.parseInBase) {
      for (int k = 0; k < perTurn; ++k) parse.push_back(ParseOnce(*reader, text));
    }
  }
  figures.oursMedian = Percentile(ours, 0.5);
  figures.oursP99 = Percentile(ours, 0.99);
  figures.baseMedian = Percentile(echo, 0.5) + (size.parseInBase ? Percentile(parse, 0.5) : 0);
  figures.baseP99 = Percentile(echo, 0.99) + (size.parseInBase ? Percentile(parse, 0.99) : 0);
  return figures;
}

const CFigures& Figures(const CSize& size) {
  static std::map<std::string, CFigures> measured;
  auto found = measured.find(size.name);
  if (found == measured.end()) found = measured.emplace(size.name, MeasureSize(size)).first;
  return found->second;
}

enum class Side { Ours, Baseline };
enum class Statistic { Median, P99 };

void RoundTripRow(benchmark::State& state, const CSize& size, Statistic statistic, Side side) {
  const CFigures* figures = nullptr;
  for (auto _ : state) figures = &Figures(size);
  if (figures == nullptr || !figures->error.empty()) {
    state.SkipWithError(figures != nullptr ? figures->error.c_str() : "not measured");
    return;
  }
  const double ns = statistic == Statistic::Median ? (side == Side::Ours ? figures->oursMedian : figures->baseMedian)
                                                   : (side == Side::Ours ? figures->oursP99 : figures->baseP99);
  state.counters[statistic == Statistic::Median ? "median_ns" : "p99_ns"] = ns;
  if (side == Side::Ours && statistic == Statistic::Median && size.medianGoal > 0)
    state.counters["goal"] = size.medianGoal;
}

// Ours: the flood into the dispatcher and one request after it, until its answer is back.
void OneWayOurs(benchmark::State& state) {
  CRoad* road = Road();
  if (road == nullptr) {
    state.SkipWithError(g_roadError.c_str());
    return;
  }
  const std::string flood = TabMessages(FLOOD);
  const std::string last = benchsupport::EncodeFrame(SettingsGet(128));
  std::string answer;
  for (auto _ : state) {
    std::thread writer([&] {
      benchsupport::WriteAll(road->Host().in, flood.data(), flood.size());
      benchsupport::WriteAll(road->Host().in, last.data(), last.size());
    });
    bool answered = false;
    while (!answered && benchsupport::ReadFrame(road->Host().out, answer))
      answered = answer.find("qvSettingsGet") != std::string::npos;
    writer.join();
    if (!answered) {
      state.SkipWithError("the flood's closing request was not answered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (FLOOD + 1));
  // The intake hands each message on to the pool; the echo host only copies it back.
  state.counters["goal"] = 3.0;
}

// The baseline: the same frames through the echo host, every one of them back.
void OneWayBaseline(benchmark::State& state) {
  CRoad* road = Road();
  if (road == nullptr) {
    state.SkipWithError(g_roadError.c_str());
    return;
  }
  const std::string flood = TabMessages(FLOOD + 1);
  std::string back(flood.size(), '\0');
  for (auto _ : state) {
    std::thread writer([&] { benchsupport::WriteAll(road->Echo().in, flood.data(), flood.size()); });
    const bool ok = benchsupport::ReadAll(road->Echo().out, back.data(), back.size());
    writer.join();
    if (!ok) {
      state.SkipWithError("the echo host lost frames");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * (FLOOD + 1));
}

void Register() {
  for (const CSize& size : SIZES) {
    for (Statistic statistic : {Statistic::Median, Statistic::P99}) {
      for (Side side : {Side::Ours, Side::Baseline}) {
        const std::string name = std::string("road/settings_get_") + size.name +
                                 (statistic == Statistic::Median ? "_median" : "_p99") +
                                 (side == Side::Ours ? "/ours" : "/baseline");
        benchmark::RegisterBenchmark(
            name.c_str(),
            [&size, statistic, side](benchmark::State& state) { RoundTripRow(state, size, statistic, side); })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // Ours and the baseline in turns here too.
  for (int turn = 0; turn < 3; ++turn) {
    benchmark::RegisterBenchmark("road/one_way_into_dispatcher/ours", OneWayOurs)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("road/one_way_into_dispatcher/baseline", OneWayBaseline)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_road != nullptr) g_road->Stop();
  return 0;
}
