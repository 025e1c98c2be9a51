#include <cstdio>

int main() {
  std::fputs("velto: the command line is not built yet\n", stderr);
  return 1;
}
