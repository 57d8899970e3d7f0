// Runs the UI benchmarks, which live in a Node addon, inside the GUI host
// under a private Xvfb display; arguments go to Google Benchmark.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp", BV_NODE,
                                   BV_UI_HOST, "--addon", BV_UI_BENCH_ADDON, "--ui", BV_UI_BENCH_MARKUP,
                                   "--runtime", BV_UI_NODE_MODULES, "--"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  execvp(cargs[0], cargs.data());
  std::perror("cannot start xvfb-run");
  return 1;
}
