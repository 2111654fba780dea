// Trace providers, the environment's enabling, and the stderr, file and capture sinks.
#include <windows.h>
#include <qvplatform/trace.h>
#include <qvplatform/unicode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "TraceFile.h"

// Registers trace providers by GUID and routes each enabled message to the sink, to the live
// captures, or to both. The sink follows the provider's level from the environment, while each
// capture applies its own level. QvTraceWrite converts wide text and hands it to QvTraceWriteA,
// which does the routing. The shared Registry has one lock for providers and captures and another
// for the sink; a capture's own lock is taken inside the first.
struct QvTraceProvider {
  GUID id;
  std::string name;
  std::atomic<int> envLevel{TRACE_LEVEL_NONE};
};

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::unique_ptr<QvTraceProvider>> providers;
  // Not owned: each CTraceCapture adds its State here and takes it out before deleting it.
  std::vector<qvp::CTraceCapture::State*> captures;
  std::atomic<int> captureLevel{TRACE_LEVEL_NONE};  // highest level any live capture wants
  // Separate from lock, so slow output does not hold up registration or captures.
  std::mutex sinkLock;
  intptr_t sink = -1;  // the trace file; stderr while none is open
  bool sinkOpened = false;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry;  // never destroyed: traces may come from static destructors
  return *registry;
}

// Names match in any case and a single digit from 0 to 5 is taken as is. Anything else, such as
// "6", "10" or a name with spaces around it, gives -1, which callers ignore.
int ParseLevel(const std::string& text) {
  static const struct {
    const char* name;
    int level;
  } kLevels[] = {{"none", 0},    {"critical", 1},    {"error", 2},   {"warning", 3},
                 {"information", 4}, {"info", 4}, {"verbose", 5}};
  for (const auto& l : kLevels)
    if (strcasecmp(text.c_str(), l.name) == 0) return l.level;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  return -1;
}

std::string GuidText(const GUID& g) {
  // The text takes 38 characters and a terminator.
  char buf[40];
  snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned>(g.Data1),
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
           g.Data4[7]);
  return buf;
}

// QV_TRACE: a bare level for every provider, and name=level or {guid}=level entries.
int EnvLevelFor(const QvTraceProvider& p) {
  const char* env = getenv("QV_TRACE");
  if (env == nullptr || *env == 0) return TRACE_LEVEL_NONE;
  int level = TRACE_LEVEL_NONE;
  std::string all(env);
  size_t start = 0;
  const std::string guid = GuidText(p.id);
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    size_t eq = item.find('=');
    if (eq == std::string::npos) {
      int l = ParseLevel(item);
      // A bare level only raises the result, while a matching named entry replaces it, so order
      // counts: for qvplatform, "4,qvplatform=2" gives 2 but "qvplatform=2,4" gives 4.
      if (l > level) level = l;
    } else {
      std::string who = item.substr(0, eq);
      int l = ParseLevel(item.substr(eq + 1));
      if (l >= 0 && (strcasecmp(who.c_str(), p.name.c_str()) == 0 || strcasecmp(who.c_str(), guid.c_str()) == 0))
        level = l;
    }
    start = end + 1;
  }
  return level;
}

// Trace text only: a lone surrogate becomes U+FFFD.
std::string ToUtf8(LPCWSTR text) {
  if (text == nullptr) return "(null)";
  const size_t length = qvp::WideLength(text);
  // The first call has no buffer and only counts; the second fills a string of exactly that size.
  std::string out(qvp::Utf16ToUtf8(text, length, nullptr, 0), '\0');
  qvp::Utf16ToUtf8(text, length, out.data(), out.size());
  return out;
}

const char* LevelLetter(UCHAR level) {
  switch (level) {
    case TRACE_LEVEL_CRITICAL: return "C";
    case TRACE_LEVEL_ERROR: return "E";
    case TRACE_LEVEL_WARNING: return "W";
    case TRACE_LEVEL_INFORMATION: return "I";
    default: return "V";
  }
}

void WriteToSink(Registry& r, const qvp::TraceRecord& rec) {
  std::lock_guard<std::mutex> guard(r.sinkLock);
  // Set before the attempt, so the environment is read and the file opened at most once, on the
  // first write.
  if (!r.sinkOpened) {
    r.sinkOpened = true;
    const char* path = getenv("QV_TRACE_FILE");
    if (path != nullptr && *path != 0) r.sink = qvp::trace::OpenAppendOnly(path);
  }
  SYSTEMTIME local{};
  GetLocalTime(&local);
  const char* file = rec.sourceFile.c_str();
  if (const char* slash = strrchr(file, '/')) file = slash + 1;
  char head[96];
  const int headLength = snprintf(head, sizeof(head), "%04d-%02d-%02d %02d:%02d:%02d.%03d [%u:%u] %s ", local.wYear,
                                  local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                                  local.wMilliseconds, static_cast<unsigned>(GetCurrentProcessId()),
                                  static_cast<unsigned>(GetCurrentThreadId()), LevelLetter(rec.level));
  // The whole line in one write.
  std::string line(head, headLength > 0 ? static_cast<size_t>(headLength) : 0);
  line += rec.providerName;
  line += ' ';
  line += file;
  line += ':';
  line += std::to_string(rec.messageNumber);
  line += ' ';
  line += rec.text;
  line += '\n';
  if (r.sink != -1) {
    qvp::trace::AppendLine(r.sink, line.data(), line.size());
  } else {
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
  }
}

}  // namespace

struct qvp::CTraceCapture::State {
  // Not changed after construction, so it is read without this struct's lock.
  UCHAR level;
  mutable std::mutex lock;
  std::vector<TraceRecord> records;
};

namespace {
// The caller must hold r.lock. With captures at 2 and 4 the result is 4; once the second is gone
// it drops to 2, and with none left to TRACE_LEVEL_NONE.
void RecomputeCaptureLevel(Registry& r) {
  int level = TRACE_LEVEL_NONE;
  for (auto* c : r.captures) level = std::max<int>(level, c->level);
  r.captureLevel.store(level, std::memory_order_release);
}
}  // namespace

extern "C" {

// A GUID already registered returns the existing provider and ignores the new name; a null
// controlId stands for the all-zero GUID, so such callers share one provider. Handles stay valid
// because providers are never removed and the vector moves only the owning pointers.
QVTRACEHANDLE QvTraceRegister(const GUID* controlId, const char* name) {
  Registry& r = GetRegistry();
  GUID id = controlId ? *controlId : GUID{};
  // Held over both search and insertion, so two threads cannot register one GUID twice.
  std::lock_guard<std::mutex> guard(r.lock);
  for (auto& p : r.providers)
    if (IsEqualGUID(p->id, id)) return p.get();
  auto p = std::make_unique<QvTraceProvider>();
  p->id = id;
  p->name = name ? name : GuidText(id);
  // The environment is read only here; later changes to QV_TRACE do not reach a registered
  // provider.
  p->envLevel.store(EnvLevelFor(*p), std::memory_order_relaxed);
  r.providers.push_back(std::move(p));
  return r.providers.back().get();
}

// Takes no lock, so callers can test it often. Level 0 is refused first, as it would otherwise
// pass every comparison below.
BOOL QvTraceIsEnabled(QVTRACEHANDLE provider, UCHAR level) {
  if (provider == nullptr || level == TRACE_LEVEL_NONE) return FALSE;
  if (level <= provider->envLevel.load(std::memory_order_relaxed)) return TRUE;
  return level <= GetRegistry().captureLevel.load(std::memory_order_acquire) ? TRUE : FALSE;
}

void QvTraceWriteA(QVTRACEHANDLE provider, UCHAR level, const char* sourceFile, UINT messageNumber,
                   const char* utf8Text) {
  if (!QvTraceIsEnabled(provider, level)) return;
  Registry& r = GetRegistry();
  qvp::TraceRecord rec{provider->id, provider->name, level, sourceFile ? sourceFile : "", messageNumber,
                       utf8Text ? utf8Text : "(null)"};
  if (level <= provider->envLevel.load(std::memory_order_relaxed)) WriteToSink(r, rec);
  if (level <= r.captureLevel.load(std::memory_order_acquire)) {
    // Held while records are added, so a capture cannot be destroyed in the middle of the loop.
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto* c : r.captures) {
      // captureLevel is the highest of all captures, so each one's own level still has to be
      // checked.
      if (level > c->level) continue;
      std::lock_guard<std::mutex> cg(c->lock);
      c->records.push_back(rec);
    }
  }
}

void QvTraceWrite(QVTRACEHANDLE provider, UCHAR level, const char* sourceFile, UINT messageNumber, LPCWSTR text) {
  // Tested before the conversion, so a disabled message costs no allocation.
  if (!QvTraceIsEnabled(provider, level)) return;
  QvTraceWriteA(provider, level, sourceFile, messageNumber, ToUtf8(text).c_str());
}

QVTRACEHANDLE QvPlatformTraceProvider(void) {
  // {6A1F0C55-0D3E-4C4B-9B2A-5E1C7A9D2F10}
  static const GUID kId = {0x6a1f0c55, 0x0d3e, 0x4c4b, {0x9b, 0x2a, 0x5e, 0x1c, 0x7a, 0x9d, 0x2f, 0x10}};
  // Initialised once, on the first call, even when threads race.
  static QVTRACEHANDLE handle = QvTraceRegister(&kId, "qvplatform");
  return handle;
}

}  // extern "C"

namespace qvp {

CTraceCapture::CTraceCapture(UCHAR level) : m_state(new State{level, {}, {}}) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.captures.push_back(m_state);
  RecomputeCaptureLevel(r);
}

CTraceCapture::~CTraceCapture() {
  Registry& r = GetRegistry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.captures.erase(std::remove(r.captures.begin(), r.captures.end(), m_state), r.captures.end());
    RecomputeCaptureLevel(r);
  }
  // Safe to free only after the block above: writers reach the State through r.captures under
  // r.lock, and it is no longer listed there.
  delete m_state;
}

// Returns a copy, so the caller can walk it while other threads go on tracing.
std::vector<TraceRecord> CTraceCapture::Records() const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return m_state->records;
}

// Counts records of exactly this level, not the more severe ones.
size_t CTraceCapture::Count(UCHAR level) const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return static_cast<size_t>(std::count_if(m_state->records.begin(), m_state->records.end(),
                                           [level](const TraceRecord& r) { return r.level == level; }));
}

bool CTraceCapture::Contains(const std::string& textPart) const {
  std::lock_guard<std::mutex> guard(m_state->lock);
  return std::any_of(m_state->records.begin(), m_state->records.end(),
                     [&](const TraceRecord& r) { return r.text.find(textPart) != std::string::npos; });
}

// Drops the records only; the capture stays registered and goes on collecting.
void CTraceCapture::Clear() {
  std::lock_guard<std::mutex> guard(m_state->lock);
  m_state->records.clear();
}

}  // namespace qvp
