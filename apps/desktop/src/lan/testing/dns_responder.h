#pragma once

// A tiny UDP DNS server for name-resolution tests. How it treats a query is
// chosen by the query name's first label:
//   answer.*    an A record (the address given at start), no AAAA records
//   drop.*      no reply at all (a resolver that swallows queries)
//   refuse.*    rcode REFUSED
//   servfail.*  rcode SERVFAIL
// anything else gets NXDOMAIN. The socket belongs to the network namespace
// of the thread that constructs the responder.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennvale::lan::testing {

class DnsResponder {
 public:
  DnsResponder(const std::string& listen_address, const std::string& answer_address);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Names (lower case, without the root dot) of every query received.
  std::vector<std::string> Queries() const;

 private:
  void Serve();
  int fd_ = -1;
  uint32_t answer_ = 0;  // network order
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace brennvale::lan::testing
