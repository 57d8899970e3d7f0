#pragma once

// What the packaging tests share: whole files, commands with their output,
// and the login the installed server is asked to answer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/desktop_services.h"

namespace brennvale::testing {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A command's exit status (-1 when it ran past `limit`) with its stdout and
// stderr together.
inline int RunSaying(const std::vector<std::string>& argv, std::string* said,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  std::string ignored;
  return RunCommand(shell, said ? said : &ignored, limit);
}

// A password login of a host ID, as the server's own tests send it.
inline nlohmann::json Login() {
  return {{"type", "login"},
          {"user_id", "123456789"},
          {"reconnect_version", 1},
          {"join_delivery_version", 1},
          {"heartbeat_version", 1},
          {"heartbeat_profile", "desktop"},
          {"session_resume_version", 1},
          {"ice_config_version", 1}};
}

}  // namespace brennvale::testing
