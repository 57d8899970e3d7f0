// brennvale_signal_server: the signalling service for Brennvale peers.

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "signal_server/server_config.h"
#include "signal_server/web_client_site.h"
#include "signal_server/ws_server.h"

// Exit status 0 covers help and a normal stop, 1 a server that could not start, and 2 a bad
// command line or configuration.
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
  ServerConfig& config = *parsed.config;
  // An explicit root or --no-web-client skips this search. An unreadable link passes an empty
  // executable path on instead of ending the start, and finding no client only logs a warning.
  if (!config.no_web_client && config.web_client_root.empty()) {
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    config.web_client_root = DefaultWebClientRoot(ec ? std::string() : executable.string(), BV_WEB_CLIENT_BUILD_ROOT);
    if (config.web_client_root.empty()) spdlog::warn("No web client found beside the server; serving none");
  }
  WsServer server(config);
  std::string error;
  if (!server.Start(&error)) {
    std::cerr << "brennvale_signal_server: " << error << std::endl;
    return 1;
  }
  // Scripts and the test fixture read these two lines.
  std::cout << "Certificate SHA-256 fingerprint: " << server.fingerprint() << "\n"
            << "Listening on " << server.url() << std::endl;
  // The std::endl above flushes both lines first, so a script reading them through a pipe gets
  // them while the server is still running.
  server.Run();
  spdlog::info("Stopped");
  return 0;
}
