// The sanitizer runtime's defaults for every program of a sanitized build.
//
// The runtime follows each module's thread-local block through its own hook on __tls_get_addr and
// guesses the block's extent; a block that the C library allocated with malloc and that starts 16
// bytes into a page is taken for an older layout, and the allocator's chunk header is read as the
// block's start and size. The leak checker then scans that bogus range at exit and its tracer
// crashes (ThreadSanitizer resets its shadow). The blocks are ordinary heap chunks that the thread's
// vector reaches, so the hook is not needed and stays off.
#define QV_SANITIZER_DEFAULTS "intercept_tls_get_addr=0"

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return QV_SANITIZER_DEFAULTS;
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return QV_SANITIZER_DEFAULTS;
}
