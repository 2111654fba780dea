// Code-page conversion and formatting against plain baselines in the same run.
#include <atlstr.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include "qvWString.h"

namespace {

// About 4 KB of mixed text: mostly ASCII with Latin-1, Cyrillic, CJK and an emoji.
std::string MixedUtf8() {
  const std::string piece =
      "https://example.com/login?user=j\xc3\xbcrgen&lang=de \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 "
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x94\x91 password field #42; ";
  // Whole pieces only, so no character is cut in two: a piece is 95 bytes, and 44 of them make
  // 4180.
  std::string text;
  while (text.size() < 4096) text += piece;
  return text;
}

// Built on the first call and shared from then on. The benchmarks take the reference before their
// timed loop, so building the text is not measured.
const std::string& Utf8Text() {
  static const std::string text = MixedUtf8();
  return text;
}

const qv::WString& Utf16Text() {
  static const qv::WString text = [] {
    const std::string& s = Utf8Text();
    // With no output buffer the call only returns the number of units needed. The length is passed
    // explicitly, so no terminator is counted: the 4180 bytes give 3520 units, and the second call
    // fills exactly that many.
    qv::WString w(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0)), 0);
    MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), (int)w.size());
    return w;
  }();
  return text;
}

// A plain decoder loop that trusts its input.
size_t PlainUtf8ToUtf16(const unsigned char* s, size_t n, WCHAR* out) {
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    // The lead byte alone picks the sequence length. Continuation bytes are neither checked nor
    // compared with n, so the input must be well-formed and end on a whole character.
    unsigned c = s[i];
    uint32_t cp;
    if (c < 0x80) {
      cp = c;
      i += 1;
    } else if (c < 0xE0) {
      // Five bits from the lead byte, six from the next: C3 BC gives (3 << 6) | 0x3C = 0xFC.
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      i += 2;
    } else if (c < 0xF0) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      i += 3;
    } else {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      i += 4;
    }
    if (cp >= 0x10000) {
      // Code points above 0xFFFF become a surrogate pair. F0 9F 94 91 decodes to 0x1F511; less
      // 0x10000 that is 0xF511, whose upper bits 0x3D and lower ten bits 0x111 give D83D DD11.
      cp -= 0x10000;
      out[o++] = static_cast<WCHAR>(0xD800 + (cp >> 10));
      out[o++] = static_cast<WCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = static_cast<WCHAR>(cp);
    }
  }
  return o;
}

// The reverse of the loop above. It does no bounds check on out, so the caller must provide three
// bytes for each input unit.
size_t PlainUtf16ToUtf8(const WCHAR* s, size_t n, unsigned char* out) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    // Joins a pair into one code point and steps over its second half: D83D DD11 becomes 0x10000 +
    // 0xF400 + 0x111 = 0x1F511. The test on i + 1 keeps the read inside the input; a high
    // surrogate in last place takes the three-byte branch below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (c < 0x80) {
      out[o++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      out[o++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      out[o++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      out[o++] = static_cast<unsigned char>(0xF0 | (c >> 18));
      out[o++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      out[o++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
  }
  return o;
}

void Utf8ToUtf16Ours(benchmark::State& state) {
  const std::string& in = Utf8Text();
  // One unit per input byte is enough, since no UTF-8 sequence yields more UTF-16 units than it
  // has bytes.
  qv::WString out(in.size(), 0);
  for (auto _ : state) {
    int n = MultiByteToWideChar(CP_UTF8, 0, in.data(), (int)in.size(), out.data(), (int)out.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(Utf8ToUtf16Ours)->Name("utf8_to_utf16_4k/ours");

void Utf8ToUtf16Baseline(benchmark::State& state) {
  const std::string& in = Utf8Text();
  qv::WString out(in.size(), 0);
  for (auto _ : state) {
    size_t n = PlainUtf8ToUtf16(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    benchmark::DoNotOptimize(n);
    // Only n is used afterwards, so without this the compiler could drop the stores into out and
    // the loop would measure less than a conversion.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(Utf8ToUtf16Baseline)->Name("utf8_to_utf16_4k/baseline");

void Utf16ToUtf8Ours(benchmark::State& state) {
  const qv::WString& in = Utf16Text();
  // A single unit needs at most three bytes, and a surrogate pair needs four for its two units, so
  // three per unit covers the worst case.
  std::string out(in.size() * 3, 0);
  for (auto _ : state) {
    int n = WideCharToMultiByte(CP_UTF8, 0, in.data(), (int)in.size(), out.data(), (int)out.size(), nullptr, nullptr);
    benchmark::DoNotOptimize(n);
  }
  // Counts the UTF-8 size, not the UTF-16 size, so that throughput in both directions refers to
  // the same 4180 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Utf8Text().size()));
}
BENCHMARK(Utf16ToUtf8Ours)->Name("utf16_to_utf8_4k/ours");

void Utf16ToUtf8Baseline(benchmark::State& state) {
  const qv::WString& in = Utf16Text();
  std::string out(in.size() * 3, 0);
  for (auto _ : state) {
    size_t n = PlainUtf16ToUtf8(in.data(), in.size(), reinterpret_cast<unsigned char*>(out.data()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Utf8Text().size()));
}
BENCHMARK(Utf16ToUtf8Baseline)->Name("utf16_to_utf8_4k/baseline");

void FormatOurs(benchmark::State& state) {
  CStringW s;
  int i = 0;
  for (auto _ : state) {
    // The unsigned product wraps modulo 2^32, so the hex field changes with i and stays within
    // eight digits: i = 1 prints 9E3779B1, i = 2 prints 3C6EF362.
    s.Format(TEXT("%s=%d (%08X)"), TEXT("password_field"), i, static_cast<unsigned>(i) * 2654435761u);
    benchmark::DoNotOptimize(s.GetString());
    ++i;
  }
}
BENCHMARK(FormatOurs)->Name("format_wide/ours");

void FormatNarrowOurs(benchmark::State& state) {
  CStringA s;
  int i = 0;
  for (auto _ : state) {
    s.Format("%s=%d (%08X)", "password_field", i, static_cast<unsigned>(i) * 2654435761u);
    benchmark::DoNotOptimize(s.GetString());
    ++i;
  }
}
BENCHMARK(FormatNarrowOurs)->Name("format_narrow/ours");

void FormatBaseline(benchmark::State& state) {
  // Large enough for the longest result: 14 characters of name, up to 11 for the number, 8 hex
  // digits and 4 of punctuation and space, plus the terminator.
  char buf[128];
  int i = 0;
  for (auto _ : state) {
    int n = snprintf(buf, sizeof buf, "%s=%d (%08X)", "password_field", i, static_cast<unsigned>(i) * 2654435761u);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
    ++i;
  }
}
// One function under two names, giving each format benchmark a baseline with its own prefix. The
// wide one is therefore also compared with narrow snprintf.
BENCHMARK(FormatBaseline)->Name("format_wide/baseline");
BENCHMARK(FormatBaseline)->Name("format_narrow/baseline");

}  // namespace

BENCHMARK_MAIN();
