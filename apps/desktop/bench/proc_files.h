#pragma once

// What the benchmarks read from /proc: a process's stat fields and a
// network's byte counters.

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace brennvale::bench {

// The fields of /proc/PID/stat after the command's name (state first).
inline std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream stream(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}

struct InterfaceBytes {
  double received = 0, sent = 0;
};

// Each interface's byte counters from a /proc/.../net/dev file (that of the
// network the reading process or thread is in).
inline std::map<std::string, InterfaceBytes> NetDevBytes(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, InterfaceBytes> bytes;
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream stream(line.substr(colon + 1));
    double fields[9] = {};
    for (double& field : fields) stream >> field;
    bytes[name] = {fields[0], fields[8]};
  }
  return bytes;
}

}  // namespace brennvale::bench
