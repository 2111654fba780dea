// Writes its arguments, one a line, to "<its own path>.out".
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  FILE* f = fopen((std::string(argv[0]) + ".out").c_str(), "w");
  if (f == nullptr) return 2;
  for (int i = 1; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
  fclose(f);
  return 0;
}
