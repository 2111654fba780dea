// Child of the process tests. "args FILE ...": writes each further argument and its environment
// value QV_CHILD_VALUE, NUL-terminated, to FILE. "exit N": exits with N. "hang": waits to be killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "args") == 0) {
    FILE* f = fopen(argv[2], "wb");
    if (f == nullptr) return 2;
    for (int i = 3; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, f);
    const char* value = getenv("QV_CHILD_VALUE");
    fprintf(f, "env=%s", value ? value : "(none)");
    fwrite("", 1, 1, f);
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    fprintf(f, "cwd=%s", cwd);
    fwrite("", 1, 1, f);
    fclose(f);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc == 2 && strcmp(argv[1], "hang") == 0) {
    for (;;) pause();
  }
  return 1;
}
