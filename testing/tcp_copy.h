#pragma once

// The anchor of the transfer benchmarks: a plain TCP copy of a file from one
// namespace to another over whatever route joins them, read from disk on
// one side and written to disk on the other, like a transfer of the file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/network_namespace.h"

namespace brennvale::testing {

struct TcpCopyResult {
  std::string error;  // empty on success
  uint64_t bytes = 0;
  double seconds = 0;  // from the connect until the last byte is on disk
  double megabytes_per_second() const { return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// `receiver_address` is an address of `receiver_ns` that `sender_ns` routes
// to; `port` is listened on there. Each side gives up after 60 s of silence.
TcpCopyResult TcpCopyFile(const NetworkNamespace& sender_ns, const NetworkNamespace& receiver_ns,
                          const std::string& receiver_address, uint16_t port, const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// The same copy over 127.0.0.1 of the calling process's own namespace, on a
// free port.
TcpCopyResult TcpCopyFileOnLoopback(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace brennvale::testing
