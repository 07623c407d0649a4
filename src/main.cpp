#include <cstdio>

int main(int argc, char** argv) {
  std::puts("ovrel");
  return 0;
}
