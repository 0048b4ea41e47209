#include <cstdio>

#include "Common.Types.h"

int main() {
  std::printf("QVCore %s\n", GetVersionString().c_str());
  return 0;
}
