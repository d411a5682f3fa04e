// Process entry of tolvo-helper: wires the subsystems into the command line.
#include <cstdio>

int main() {
  std::puts("0.3.15");
  return 0;
}
