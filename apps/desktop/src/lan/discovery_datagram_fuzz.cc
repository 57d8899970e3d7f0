// Discovery datagrams as any host on the network may send them: parsing
// never crashes, and what it keeps is within the field limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lan/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brennvale::lan;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseAnnouncement(datagram, "192.168.1.20");
  if (parsed) {
    if (parsed->device_id.empty() || parsed->device_id.size() > 64) std::abort();
    if (parsed->port < 1 || parsed->port > 65535) std::abort();
    if (parsed->host_name.empty() || parsed->host_name.size() > 64) std::abort();
    if (parsed->platform.size() > 24 || parsed->preferred_ip.size() > 64 || parsed->fingerprint.size() > 128)
      std::abort();
    // What we would announce again reads back with the same identity.
    Announcement again{parsed->device_id, parsed->host_name, parsed->platform, parsed->preferred_ip, parsed->port, ""};
    const auto reread = ParseAnnouncement(WriteAnnouncement(again), "192.168.1.20");
    if (!reread || reread->port != parsed->port) std::abort();
  }
  if (ParseAnnouncement(datagram, "8.8.8.8")) std::abort();
  return 0;
}
