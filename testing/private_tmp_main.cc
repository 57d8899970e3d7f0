// bv_private_tmp [--share DIR]... -- COMMAND [ARG]...
// Runs COMMAND with a private /tmp (testing/private_tmp.h), for programs
// whose own threads forbid unsharing, such as Node.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testing/private_tmp.h"

int main(int argc, char** argv) {
  std::vector<std::string> shared;
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--share") == 0; i += 2) shared.push_back(argv[i + 1]);
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
    std::fprintf(stderr, "usage: %s [--share DIR]... -- COMMAND [ARG]...\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!brennvale::testing::EnterPrivateTmp(shared, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  execvp(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[i + 1], std::strerror(errno));
  return 127;
}
