#pragma once

// KCP, the reliable ARQ protocol, with the calls and state the reliable data
// channel uses. Segments use KCP's published 24-byte little-endian header
// (conv u32, cmd u8, frg u8, wnd u16, ts u32, sn u32, una u32, len u32) and
// commands push 81, ack 82, window-ask 83, window-tell 84. Time is a 32-bit
// millisecond count passed in by the caller; nothing here reads a clock.
//
// Only the congestion-window-off mode is implemented: the send window is
// min(snd_wnd, rmt_wnd) whatever ikcp_nodelay's last argument says.

#include <cstdint>
#include <deque>
#include <vector>

typedef uint32_t IUINT32;
typedef int32_t IINT32;

inline constexpr IUINT32 IKCP_OVERHEAD = 24;
inline constexpr IUINT32 IKCP_CMD_PUSH = 81;
inline constexpr IUINT32 IKCP_CMD_ACK = 82;
inline constexpr IUINT32 IKCP_CMD_WASK = 83;
inline constexpr IUINT32 IKCP_CMD_WINS = 84;
inline constexpr IUINT32 IKCP_ASK_SEND = 1;  // a window-ask is due
inline constexpr IUINT32 IKCP_ASK_TELL = 2;  // a window-tell is due
// A message may have at most this many fragments minus one.
inline constexpr IUINT32 IKCP_MAX_FRAGMENTS = 128;

struct IKCPSEG {
  IUINT32 conv = 0;
  IUINT32 cmd = 0;
  IUINT32 frg = 0;
  IUINT32 wnd = 0;
  IUINT32 ts = 0;
  IUINT32 sn = 0;
  IUINT32 una = 0;
  IUINT32 resendts = 0;
  IUINT32 rto = 0;
  IUINT32 fastack = 0;
  IUINT32 xmit = 0;
  // In snd_buf: acknowledged out of order, waiting to leave from the front.
  bool acked = false;
  std::vector<char> data;
};

struct IKCPCB {
  IUINT32 conv = 0;
  IUINT32 mtu = 1400;
  IUINT32 mss = 1400 - IKCP_OVERHEAD;
  IINT32 state = 0;  // -1 once a segment was sent dead_link times
  IUINT32 snd_una = 0;
  IUINT32 snd_nxt = 0;
  IUINT32 rcv_nxt = 0;
  IINT32 rx_rttval = 0;
  IINT32 rx_srtt = 0;
  IINT32 rx_rto = 200;
  IINT32 rx_minrto = 100;
  IUINT32 snd_wnd = 32;
  IUINT32 rcv_wnd = 128;
  IUINT32 rmt_wnd = 128;
  // At most this many segments sent and unacknowledged (0: no limit besides
  // the windows), so a lost segment holding back snd_una does not also hold
  // back the segments that the window in sequence numbers still admits.
  IUINT32 snd_flight = 0;
  IUINT32 current = 0;
  IUINT32 interval = 100;
  IUINT32 ts_flush = 100;
  IUINT32 xmit = 0;
  IUINT32 nodelay = 0;
  IUINT32 updated = 0;
  IUINT32 ts_probe = 0;
  IUINT32 probe_wait = 0;
  IUINT32 dead_link = 20;
  IUINT32 probe = 0;       // IKCP_ASK_SEND / IKCP_ASK_TELL flags
  IINT32 fastresend = 0;
  IINT32 fastlimit = 5;
  IINT32 nocwnd = 0;
  IUINT32 nsnd_que = 0;    // messages' segments waiting for the window
  IUINT32 nrcv_que = 0;
  IUINT32 nsnd_buf = 0;    // segments sent and not yet acknowledged
  IUINT32 nrcv_buf = 0;
  IUINT32 ackcount = 0;    // acknowledgements waiting to be flushed
  IUINT32 nacked = 0;      // segments acknowledged so far (wraps)
  IINT32 rx_rtt = -1;      // latest round-trip sample, -1 before the first
  // When the peer was last heard (any valid datagram), once it has been.
  IUINT32 ts_heard = 0;
  bool heard = false;
  void* user = nullptr;
  int (*output)(const char* buf, int len, IKCPCB* kcp, void* user) = nullptr;

  std::deque<IKCPSEG> snd_queue;
  // Consecutive sn from snd_una; acknowledged ones are marked and leave once
  // they reach the front, so an acknowledgement finds its segment by index.
  std::deque<IKCPSEG> snd_buf;
  std::deque<IKCPSEG> rcv_queue;
  // Out-of-order segments ahead of rcv_nxt, in a ring indexed by sn that
  // grows (a power of two) up to the receive window as far-ahead ones come.
  std::vector<IKCPSEG> rcv_ring;
  std::vector<bool> rcv_have;
  std::vector<IUINT32> acklist;  // sn, ts pairs
  std::vector<char> buffer;
  // Data buffers of acknowledged and delivered segments, reused by new
  // ones: a stream's segments are made on one thread and acknowledged on
  // another, and an allocator frees across threads dearly.
  std::vector<std::vector<char>> spare;
};
typedef IKCPCB ikcpcb;

ikcpcb* ikcp_create(IUINT32 conv, void* user);
void ikcp_release(ikcpcb* kcp);
void ikcp_setoutput(ikcpcb* kcp, int (*output)(const char* buf, int len, ikcpcb* kcp, void* user));

// One message (message mode): 0, -1 for a negative length, -2 for more than
// 127 fragments.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len);
// One whole message: its size, -1 when none is complete, -2 on a broken
// queue, -3 when len is too small.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len);
// Size of the next complete message, or -1.
int ikcp_peeksize(const ikcpcb* kcp);

// A received datagram: 0, or -1 (too short, foreign conversation), -2 (a
// length past the datagram's end), -3 (unknown command). A refused datagram
// changes nothing.
int ikcp_input(ikcpcb* kcp, const char* data, long size);

void ikcp_update(ikcpcb* kcp, IUINT32 current);
// When ikcp_update should next be called.
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current);
void ikcp_flush(ikcpcb* kcp);

int ikcp_setmtu(ikcpcb* kcp, int mtu);
int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc);
// Segments queued or unacknowledged.
int ikcp_waitsnd(const ikcpcb* kcp);
