// Feeds arbitrary datagrams to a KCP endpoint, reading out whatever completes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kcp/ikcp.h"

// Cuts the input into length-prefixed datagrams and feeds them to one endpoint on a simulated
// clock, draining completed messages and updating after each, so that timers, acknowledgements and
// resends run too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ikcpcb* kcp = ikcp_create(0x01020304, nullptr);
  ikcp_nodelay(kcp, 1, 10, 2, 1);
  ikcp_wndsize(kcp, 256, 256);
  ikcp_setmtu(kcp, 1150);
  ikcp_setoutput(kcp, [](const char*, int len, ikcpcb*, void*) { return len; });
  ikcp_send(kcp, "seed", 4);
  IUINT32 now = 0;
  size_t pos = 0;
  std::vector<char> datagram;
  while (pos + 2 <= size) {
    // Two bytes, high one first, give up to 2047 bytes, so datagrams may exceed the mtu of 1150.
    size_t len = (size_t{data[pos]} << 8 | data[pos + 1]) % 2048;
    pos += 2;
    if (len > size - pos) len = size - pos;
    // Let most inputs reach the parser behind a valid conversation id.
    datagram.assign(reinterpret_cast<const char*>(data + pos),
                    reinterpret_cast<const char*>(data + pos + len));
    // An odd first byte gets the valid id; an even one keeps its own, so the refusal path is still
    // reached.
    if (datagram.size() >= 4 && (datagram[0] & 1)) std::memcpy(datagram.data(), &kcp->conv, 4);
    pos += len;
    kcp->current = now;
    ikcp_input(kcp, datagram.data(), static_cast<long>(datagram.size()));
    for (;;) {
      int n = ikcp_peeksize(kcp);
      if (n < 0) break;
      std::vector<char> message(static_cast<size_t>(n) + 1);
      if (ikcp_recv(kcp, message.data(), n) < 0) break;
    }
    now += 7;
    ikcp_update(kcp, now);
    ikcp_check(kcp, now);
  }
  ikcp_release(kcp);
  return 0;
}
