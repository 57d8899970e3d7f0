// Datagrams from the network into our libnice build's receive path: one
// agent restricted to a direct peer and one without, each fed from the
// peer's address and from another one over loopback.

#include <agent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace {

constexpr const char* kAgentAddress = "127.0.0.1";
constexpr const char* kPeerAddress = "127.0.0.2";
constexpr const char* kOtherAddress = "127.0.0.3";

// Does nothing with the payload; it exists because the agent reads its sockets from a context only
// once a receive callback is attached.
void OnReceive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// Leaves the port at 0, so the kernel picks one: a datagram from the peer's socket matches the
// candidate below by IP but normally not by its port 40000. Any failure traps, since a run without
// a working socket would test nothing.
int BoundSocket(const char* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, address, &local.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) __builtin_trap();
  return fd;
}

struct Target {
  // Declared before agent, whose initializer uses it; members initialize in declaration order.
  GMainContext* context = g_main_context_new();
  NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  guint stream = 0;
  sockaddr_in to{};

  explicit Target(bool direct_peer) {
    g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, "controlling-mode", TRUE, nullptr);
    // The one setting in which the two targets differ.
    if (direct_peer) g_object_set(agent, "direct-peer-address", kPeerAddress, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, kAgentAddress);
    nice_agent_add_local_address(agent, &local);
    stream = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream, 1, context, OnReceive, nullptr);
    if (stream == 0 || !nice_agent_gather_candidates(agent, stream)) __builtin_trap();
    // Known peer credentials and candidate, so checks get as far as they can.
    nice_agent_set_remote_credentials(agent, stream, "peerufrag", "peerpassword0123456789ab");
    // The address repeats kPeerAddress as text, so the two must change together.
    NiceCandidate* remote = nice_agent_parse_remote_candidate_sdp(
        agent, stream, "a=candidate:1 1 UDP 2130706431 127.0.0.2 40000 typ host");
    GSList* list = g_slist_append(nullptr, remote);
    nice_agent_set_remote_candidates(agent, stream, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    // The agent's port is known only after gathering, so the destination is read from the first
    // local candidate, and copied out before the list is freed.
    GSList* locals = nice_agent_get_local_candidates(agent, stream, 1);
    if (!locals) __builtin_trap();
    const auto* host = static_cast<NiceCandidate*>(locals->data);
    nice_address_copy_to_sockaddr(&host->addr, reinterpret_cast<sockaddr*>(&to));
    g_slist_free_full(locals, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  }

  void Feed(int from, const uint8_t* data, size_t size) {
    // An empty input still goes out, as a zero-length datagram.
    if (sendto(from, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) return;
    // Loopback queues the datagram before sendto returns.
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole process, so agent state carries over from one
  // input to the next.
  static Target* restricted = new Target(true);
  static Target* open = new Target(false);
  static const int peer = BoundSocket(kPeerAddress);
  static const int other = BoundSocket(kOtherAddress);
  // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
  if (size > 65507) return 0;
  for (Target* target : {restricted, open}) {
    target->Feed(peer, data, size);
    target->Feed(other, data, size);
  }
  return 0;
}
