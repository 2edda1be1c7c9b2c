#include <cstdio>

int main() {
  std::fputs("orvo-server\n", stdout);
  return 0;
}
