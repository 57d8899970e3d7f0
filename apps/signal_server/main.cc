// brennvale_signal_server: the signalling service for Brennvale peers.

#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "signal_server/server_config.h"
#include "signal_server/ws_server.h"

int main(int argc, char** argv) {
  using namespace brennvale::signal_server;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseResult parsed = ParseServerArgs(args);
  if (parsed.help) {
    std::cout << ServerUsage();
    return 0;
  }
  if (!parsed.config) {
    std::cerr << "brennvale_signal_server: " << parsed.error << "\n\n" << ServerUsage();
    return 2;
  }
  spdlog::set_pattern("%Y-%m-%d %H:%M:%S.%e [%l] %v");
  spdlog::flush_on(spdlog::level::info);
  WsServer server(*parsed.config);
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "brennvale_signal_server: " << error << std::endl;
    return 1;
  }
  // Scripts and the test fixture read these two lines.
  std::cout << "Certificate SHA-256 fingerprint: " << server.fingerprint() << "\n"
            << "Listening on " << server.url() << std::endl;
  server.Run();
  spdlog::info("Stopped");
  return 0;
}
