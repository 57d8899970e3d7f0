/*
 * Cuts messages into numbered segments, resends them until they are acknowledged, and rebuilds the
 * messages in order on the other side. ikcp_send fills snd_queue; ikcp_flush numbers segments into
 * snd_buf as the window allows and writes them to the output callback; ikcp_input removes
 * acknowledged ones and files incoming data into rcv_ring or rcv_queue, from which ikcp_recv joins
 * fragments. Nothing here locks, so calls on one control block must not overlap. ikcp_flush does
 * nothing before the first ikcp_update. ikcp_input measures time by kcp->current, so a caller sets
 * that field before feeding a datagram between updates.
 */
#include "kcp/ikcp.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Floors for rx_rto: ikcp_nodelay picks 30 ms for a nonzero nodelay and 100 ms for zero.
constexpr IUINT32 kRtoNoDelayMin = 30;
constexpr IUINT32 kRtoMin = 100;
constexpr IUINT32 kRtoMax = 60000;
// The first window probe waits 7000 ms, the next 10500, then 15750, up to the limit.
constexpr IUINT32 kProbeInitMs = 7000;
constexpr IUINT32 kProbeLimitMs = 120000;
// Silent this long, the peer heard again means the route came back.
constexpr IINT32 kRouteBackAfterMs = 1000;

// Signed distance between two wrapping counters, so order survives the wrap: Diff(2, 0xFFFFFFFE)
// is 4. It holds only while the two lie less than 2^31 apart, which is why sn and times are
// compared through it and not with <.
inline IINT32 Diff(IUINT32 later, IUINT32 earlier) { return static_cast<IINT32>(later - earlier); }

char* Put8(char* p, IUINT32 v) {
  *p = static_cast<char>(v);
  return p + 1;
}
// Low byte first, so 256 is stored as 00 01. Only the low 16 bits are kept.
char* Put16(char* p, IUINT32 v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
char* Put32(char* p, IUINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
  return p + 4;
}
IUINT32 Get16(const char* p) {
  // Plain char may be signed; without this cast a byte such as 0x88 would spread its sign into the
  // higher bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (IUINT32{u[1]} << 8);
}
IUINT32 Get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (IUINT32{u[1]} << 8) | (IUINT32{u[2]} << 16) | (IUINT32{u[3]} << 24);
}

// Writes exactly IKCP_OVERHEAD bytes, for which the caller has made room. The length comes from
// data, so control segments, which carry none, get 0.
char* EncodeHeader(char* p, const IKCPSEG& seg) {
  p = Put32(p, seg.conv);
  p = Put8(p, seg.cmd);
  p = Put8(p, seg.frg);
  p = Put16(p, seg.wnd);
  p = Put32(p, seg.ts);
  p = Put32(p, seg.sn);
  p = Put32(p, seg.una);
  return Put32(p, static_cast<IUINT32>(seg.data.size()));
}

// Counts only segments waiting in rcv_queue; those in the ring do not narrow the window. A queue
// at or above the window gives 0 where a plain subtraction would wrap to a huge value.
IUINT32 WindowUnused(const ikcpcb* kcp) {
  return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;
}

// The callback's result is ignored: a datagram it fails to send is treated like one lost on the
// way, and its data is resent by timer.
void Output(ikcpcb* kcp, size_t bytes) {
  if (bytes == 0 || kcp->output == nullptr) return;
  kcp->output(kcp->buffer.data(), static_cast<int>(bytes), kcp, kcp->user);
}

// Smoothed round trip and variation, weighted 7/8 and 3/4 to the past. With interval 10, a first
// sample of 20 gives srtt 20, rttval 10 and a timeout of 20 + 40 = 60; a second of 40 gives rttval
// 12, srtt 22 and 22 + 48 = 70.
void UpdateRtt(ikcpcb* kcp, IINT32 rtt) {
  // The echoed ts comes from the peer: a forged one must not overflow the estimator.
  rtt = std::min<IINT32>(rtt, static_cast<IINT32>(kRtoMax));
  if (kcp->rx_srtt == 0) {
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    IINT32 delta = rtt - kcp->rx_srtt;
    if (delta < 0) delta = -delta;
    kcp->rx_rttval = (3 * kcp->rx_rttval + delta) / 4;
    kcp->rx_srtt = (7 * kcp->rx_srtt + rtt) / 8;
    // Zero means "no sample yet" above, so a smoothed value must not fall back to it.
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  kcp->rx_rtt = rtt;
  // On a steady route rttval shrinks towards 0; the interval keeps the timeout above the bare
  // round trip.
  const IINT32 rto =
      kcp->rx_srtt + std::max<IINT32>(static_cast<IINT32>(kcp->interval), 4 * kcp->rx_rttval);
  kcp->rx_rto = std::clamp<IINT32>(rto, kcp->rx_minrto, static_cast<IINT32>(kRtoMax));
}

constexpr size_t kMaxSpareBuffers = 1024;

// Takes over the storage, so the caller must be done with the bytes. A full pool leaves the buffer
// to be freed with its segment.
void Recycle(ikcpcb* kcp, std::vector<char>& data) {
  if (data.capacity() == 0 || kcp->spare.size() >= kMaxSpareBuffers) return;
  data.clear();
  kcp->spare.push_back(std::move(data));
}

void Fill(ikcpcb* kcp, std::vector<char>& data, const char* begin, const char* end) {
  if (!kcp->spare.empty()) {
    data = std::move(kcp->spare.back());
    kcp->spare.pop_back();
  }
  data.assign(begin, end);
}

// Drops acknowledged segments from the front and derives snd_una from what remains. With 0
// acknowledged, 1 open and 2 acknowledged, only 0 leaves and snd_una becomes 1. The counters stay,
// since AcknowledgeOne already counted these segments.
void ShrinkBuffer(ikcpcb* kcp) {
  while (!kcp->snd_buf.empty() && kcp->snd_buf.front().acked) {
    Recycle(kcp, kcp->snd_buf.front().data);
    kcp->snd_buf.pop_front();
  }
  kcp->snd_una = kcp->snd_buf.empty() ? kcp->snd_nxt : kcp->snd_buf.front().sn;
}

// Must run once per segment: both callers test acked first, because a second count would wrap
// nsnd_buf below zero.
void CountAcknowledged(ikcpcb* kcp) {
  --kcp->nsnd_buf;
  ++kcp->nacked;
}

// Here una is the next sn the peer expects, so una 3 removes 0, 1 and 2, and an old una removes
// nothing. It leaves snd_una stale; ikcp_input calls ShrinkBuffer right after.
void AcknowledgeUpTo(ikcpcb* kcp, IUINT32 una) {
  while (!kcp->snd_buf.empty() && Diff(una, kcp->snd_buf.front().sn) > 0) {
    if (!kcp->snd_buf.front().acked) CountAcknowledged(kcp);
    Recycle(kcp, kcp->snd_buf.front().data);
    kcp->snd_buf.pop_front();
  }
}

// snd_buf holds consecutive sn, so the segment is found by its offset.
void AcknowledgeOne(ikcpcb* kcp, IUINT32 sn) {
  // Ignores late acknowledgements of segments already gone and numbers not yet sent.
  if (kcp->snd_buf.empty() || Diff(sn, kcp->snd_buf.front().sn) < 0 || Diff(sn, kcp->snd_nxt) >= 0) return;
  const auto offset = static_cast<size_t>(Diff(sn, kcp->snd_buf.front().sn));
  if (offset >= kcp->snd_buf.size()) return;
  IKCPSEG& seg = kcp->snd_buf[offset];
  if (seg.sn != sn || seg.acked) return;
  seg.acked = true;
  // Swapping frees the storage, which clear() would keep. The empty segment stays in place, since
  // removing it from the middle would break the lookup by offset.
  std::vector<char>().swap(seg.data);
  CountAcknowledged(kcp);
}

// Segments older than the newest acknowledged one were skipped once more,
// unless they were sent (again) after it: a resent segment is judged by
// acknowledgements of what left after the resend.
void CountSkips(ikcpcb* kcp, IUINT32 max_ack, IUINT32 max_ack_ts) {
  // With 0 to 3 in flight, an acknowledgement of 2 adds one skip to 0 and 1. If 0 was resent at
  // time 50 and the acknowledgement echoes 40, only 1 is counted.
  if (Diff(max_ack, kcp->snd_una) < 0 || Diff(max_ack, kcp->snd_nxt) >= 0) return;
  for (auto& seg : kcp->snd_buf) {
    if (Diff(max_ack, seg.sn) <= 0) break;
    if (!seg.acked && Diff(max_ack_ts, seg.ts) >= 0) ++seg.fastack;
  }
}

// Moves the unbroken run starting at rcv_nxt, as far as the window has room. With rcv_nxt 5 and 5,
// 6 and 8 in the ring, 5 and 6 move, 8 stays and rcv_nxt becomes 7.
void MoveReadyToQueue(ikcpcb* kcp) {
  if (kcp->nrcv_buf == 0) return;
  // The size is a power of two, so the mask works as a modulo. The return above covers a ring not
  // yet allocated, whose size of 0 would wrap here.
  const size_t mask = kcp->rcv_ring.size() - 1;
  while (kcp->nrcv_buf > 0 && kcp->nrcv_que < kcp->rcv_wnd) {
    const size_t slot = kcp->rcv_nxt & mask;
    if (!kcp->rcv_have[slot]) break;
    kcp->rcv_queue.push_back(std::move(kcp->rcv_ring[slot]));
    kcp->rcv_have[slot] = false;
    --kcp->nrcv_buf;
    ++kcp->nrcv_que;
    ++kcp->rcv_nxt;
  }
}

// Makes the ring hold sn up to rcv_nxt + offset.
void GrowRing(ikcpcb* kcp, size_t offset) {
  // Doubles from 64 until the offset fits: offset 100 needs 128 slots. Segments less than one ring
  // length apart never share a slot.
  size_t size = std::max<size_t>(kcp->rcv_ring.size(), 64);
  while (size <= offset) size *= 2;
  if (size == kcp->rcv_ring.size()) return;
  std::vector<IKCPSEG> ring(size);
  std::vector<bool> have(size, false);
  for (size_t i = 0; i < kcp->rcv_ring.size(); ++i) {
    if (!kcp->rcv_have[i]) continue;
    // The slot depends on the ring size: sn 70 sits in slot 6 of 64 but in slot 70 of 128.
    const size_t slot = kcp->rcv_ring[i].sn & (size - 1);
    ring[slot] = std::move(kcp->rcv_ring[i]);
    have[slot] = true;
  }
  kcp->rcv_ring = std::move(ring);
  kcp->rcv_have = std::move(have);
}

void AcceptData(ikcpcb* kcp, IKCPSEG&& seg) {
  const IUINT32 sn = seg.sn;
  // This range also bounds the ring: with a window of 256 the largest offset is 255, so it stops
  // at 256 slots.
  if (Diff(sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || Diff(sn, kcp->rcv_nxt) < 0) return;
  if (sn == kcp->rcv_nxt && kcp->nrcv_que < kcp->rcv_wnd) {
    // In order: straight to the queue (a copy held in the ring is stale).
    if (!kcp->rcv_ring.empty()) {
      const size_t slot = sn & (kcp->rcv_ring.size() - 1);
      if (kcp->rcv_have[slot]) {
        // A mark left here would later pass for the segment one ring length further on.
        kcp->rcv_have[slot] = false;
        --kcp->nrcv_buf;
      }
    }
    kcp->rcv_queue.push_back(std::move(seg));
    ++kcp->nrcv_que;
    ++kcp->rcv_nxt;
    // The new segment may have closed the gap before segments held in the ring.
    MoveReadyToQueue(kcp);
    return;
  }
  GrowRing(kcp, static_cast<size_t>(Diff(sn, kcp->rcv_nxt)));
  const size_t slot = sn & (kcp->rcv_ring.size() - 1);
  if (kcp->rcv_have[slot]) return;  // duplicate
  kcp->rcv_ring[slot] = std::move(seg);
  kcp->rcv_have[slot] = true;
  ++kcp->nrcv_buf;
  MoveReadyToQueue(kcp);
}

}  // namespace

// Null when the block cannot be allocated. Both ends need the same conv, since ikcp_input refuses
// any other; user is handed to the output callback.
ikcpcb* ikcp_create(IUINT32 conv, void* user) {
  auto* kcp = new (std::nothrow) ikcpcb();
  if (kcp == nullptr) return nullptr;
  kcp->conv = conv;
  kcp->user = user;
  kcp->buffer.resize((kcp->mtu + IKCP_OVERHEAD) * 3);
  return kcp;
}

// Queued and unacknowledged data goes with the block; nothing is flushed first.
void ikcp_release(ikcpcb* kcp) { delete kcp; }

void ikcp_setoutput(ikcpcb* kcp, int (*output)(const char*, int, ikcpcb*, void*)) {
  kcp->output = output;
}

// Only queues; ikcp_flush sends. An empty message still takes one empty segment, so the receiver
// gets a message of length 0.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
  if (len < 0 || (len > 0 && buffer == nullptr)) return -1;
  const IUINT32 size = static_cast<IUINT32>(len);
  const IUINT32 count = size <= kcp->mss ? 1 : (size + kcp->mss - 1) / kcp->mss;
  // Refused before anything is queued, so a message goes in whole or not at all.
  if (count >= IKCP_MAX_FRAGMENTS) return -2;
  for (IUINT32 i = 0; i < count; ++i) {
    const IUINT32 offset = i * kcp->mss;
    const IUINT32 piece = std::min(kcp->mss, size - std::min(size, offset));
    IKCPSEG seg;
    Fill(kcp, seg.data, buffer + offset, buffer + offset + piece);
    // Counts down to 0 on the last piece: three fragments carry 2, 1 and 0, so the first tells the
    // receiver how many to wait for.
    seg.frg = count - i - 1;
    kcp->snd_queue.push_back(std::move(seg));
    ++kcp->nsnd_que;
  }
  return 0;
}

int ikcp_peeksize(const ikcpcb* kcp) {
  if (kcp->rcv_queue.empty()) return -1;
  const IKCPSEG& first = kcp->rcv_queue.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (kcp->nrcv_que < first.frg + 1) return -1;
  size_t length = 0;
  for (const auto& seg : kcp->rcv_queue) {
    length += seg.data.size();
    if (seg.frg == 0) return static_cast<int>(length);
  }
  // Fragment numbers come from the peer, so enough segments may be queued without a last one among
  // them.
  return -1;
}

int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
  if (kcp->rcv_queue.empty()) return -1;
  const int peek = ikcp_peeksize(kcp);
  if (peek < 0) return -2;
  // Refused before anything is taken, so the caller can retry with a larger buffer.
  if (peek > len || (peek > 0 && buffer == nullptr)) return -3;
  const bool was_full = kcp->nrcv_que >= kcp->rcv_wnd;
  size_t copied = 0;
  while (!kcp->rcv_queue.empty()) {
    IKCPSEG& seg = kcp->rcv_queue.front();
    // Read before pop_front, which ends the life of the segment that seg refers to.
    const IUINT32 frg = seg.frg;
    if (!seg.data.empty()) std::memcpy(buffer + copied, seg.data.data(), seg.data.size());
    copied += seg.data.size();
    Recycle(kcp, seg.data);
    kcp->rcv_queue.pop_front();
    --kcp->nrcv_que;
    if (frg == 0) break;
  }
  // Must come before the window test: segments from the ring may fill the window again, and then
  // no tell is due.
  MoveReadyToQueue(kcp);
  // The peer stopped on a full window: tell it there is room again.
  if (was_full && kcp->nrcv_que < kcp->rcv_wnd) kcp->probe |= IKCP_ASK_TELL;
  return static_cast<int>(copied);
}

int ikcp_input(ikcpcb* kcp, const char* data, long size) {
  if (data == nullptr || size < static_cast<long>(IKCP_OVERHEAD)) return -1;
  // Check the whole datagram first so a damaged one changes nothing.
  for (long pos = 0; pos < size;) {
    if (size - pos < static_cast<long>(IKCP_OVERHEAD)) return -2;
    const char* p = data + pos;
    if (Get32(p) != kcp->conv) return -1;
    const IUINT32 cmd = static_cast<unsigned char>(p[4]);
    const IUINT32 len = Get32(p + 20);
    // Compares with the bytes left instead of adding len to pos, so a huge len cannot overflow the
    // position.
    if (len > static_cast<IUINT32>(size - pos - IKCP_OVERHEAD)) return -2;
    if (cmd < IKCP_CMD_PUSH || cmd > IKCP_CMD_WINS) return -3;
    pos += IKCP_OVERHEAD + static_cast<long>(len);
  }

  // Heard first or back after a silence, the segments that timed out
  // meanwhile go out at
  // the next flush: their timers backed off while the route was gone, up to
  // a minute, and the first of them holds back every message after it.
  if (!kcp->heard || Diff(kcp->current, kcp->ts_heard) >= kRouteBackAfterMs) {
    for (auto& seg : kcp->snd_buf) {
      // A timeout no longer than the current estimate has not backed off, so that timer stays.
      if (seg.acked || seg.xmit == 0 || seg.rto <= static_cast<IUINT32>(kcp->rx_rto)) continue;
      seg.rto = static_cast<IUINT32>(kcp->rx_rto);
      seg.resendts = kcp->current;
    }
  }
  // Set after the test above, which needs the time of the previous datagram.
  kcp->heard = true;
  kcp->ts_heard = kcp->current;

  bool have_ack = false;
  IUINT32 max_ack = 0;
  IUINT32 max_ack_ts = 0;
  for (long pos = 0; pos < size;) {
    const char* p = data + pos;
    IKCPSEG seg;
    seg.conv = Get32(p);
    seg.cmd = static_cast<unsigned char>(p[4]);
    seg.frg = static_cast<unsigned char>(p[5]);
    seg.wnd = Get16(p + 6);
    seg.ts = Get32(p + 8);
    seg.sn = Get32(p + 12);
    seg.una = Get32(p + 16);
    const IUINT32 len = Get32(p + 20);
    pos += IKCP_OVERHEAD + static_cast<long>(len);

    kcp->rmt_wnd = seg.wnd;
    // Goes first, so an acknowledgement of a segment that una already covers finds nothing to
    // count twice.
    AcknowledgeUpTo(kcp, seg.una);
    ShrinkBuffer(kcp);
    switch (seg.cmd) {
      case IKCP_CMD_ACK:
        if (Diff(kcp->current, seg.ts) >= 0) UpdateRtt(kcp, Diff(kcp->current, seg.ts));
        AcknowledgeOne(kcp, seg.sn);
        ShrinkBuffer(kcp);
        if (!have_ack || Diff(seg.sn, max_ack) > 0) {
          max_ack = seg.sn;
          max_ack_ts = seg.ts;
        }
        have_ack = true;
        break;
      case IKCP_CMD_PUSH:
        if (Diff(seg.sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
          // A segment below rcv_nxt is acknowledged again though its data is dropped, since the
          // first acknowledgement may be lost. One beyond the window gets none, so the peer sends
          // it again.
          kcp->acklist.push_back(seg.sn);
          kcp->acklist.push_back(seg.ts);
          ++kcp->ackcount;
          if (Diff(seg.sn, kcp->rcv_nxt) >= 0) {
            Fill(kcp, seg.data, p + IKCP_OVERHEAD, p + IKCP_OVERHEAD + len);
            AcceptData(kcp, std::move(seg));
          }
        }
        break;
      case IKCP_CMD_WASK:
        kcp->probe |= IKCP_ASK_TELL;
        break;
      default:  // window tell: the window field above says it all
        break;
    }
  }
  // Once per datagram: acknowledgements of 1, 2 and 3 arriving together add one skip to segment 0,
  // not three.
  if (have_ack) CountSkips(kcp, max_ack, max_ack_ts);
  return 0;
}

// Writes acknowledgements first, then window probes, then new and resent data, packing them into
// shared datagrams of at most mtu bytes where they fit.
void ikcp_flush(ikcpcb* kcp) {
  if (!kcp->updated) return;
  const IUINT32 current = kcp->current;
  char* const base = kcp->buffer.data();
  char* p = base;
  auto make_room = [&](size_t need) {
    if (static_cast<size_t>(p - base) + need > kcp->mtu) {
      Output(kcp, static_cast<size_t>(p - base));
      p = base;
    }
  };

  IKCPSEG control;
  control.conv = kcp->conv;
  control.cmd = IKCP_CMD_ACK;
  control.wnd = WindowUnused(kcp);
  control.una = kcp->rcv_nxt;
  for (size_t i = 0; i + 1 < kcp->acklist.size(); i += 2) {
    make_room(IKCP_OVERHEAD);
    control.sn = kcp->acklist[i];
    control.ts = kcp->acklist[i + 1];
    p = EncodeHeader(p, control);
  }
  kcp->acklist.clear();
  kcp->ackcount = 0;

  // A closed remote window is probed with growing pauses.
  if (kcp->rmt_wnd == 0) {
    if (kcp->probe_wait == 0) {
      kcp->probe_wait = kProbeInitMs;
      kcp->ts_probe = current + kcp->probe_wait;
    } else if (Diff(current, kcp->ts_probe) >= 0) {
      kcp->probe_wait = std::max(kcp->probe_wait, kProbeInitMs);
      kcp->probe_wait = std::min(kcp->probe_wait + kcp->probe_wait / 2, kProbeLimitMs);
      kcp->ts_probe = current + kcp->probe_wait;
      kcp->probe |= IKCP_ASK_SEND;
    }
  } else {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
  }
  // Clears what the last acknowledgement left in the shared header.
  control.sn = 0;
  control.ts = 0;
  if (kcp->probe & IKCP_ASK_SEND) {
    control.cmd = IKCP_CMD_WASK;
    make_room(IKCP_OVERHEAD);
    p = EncodeHeader(p, control);
  }
  if (kcp->probe & IKCP_ASK_TELL) {
    control.cmd = IKCP_CMD_WINS;
    make_room(IKCP_OVERHEAD);
    p = EncodeHeader(p, control);
  }
  kcp->probe = 0;

  const IUINT32 window = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  // The window counts from snd_una, gaps included: snd_una 5 and window 4 admit sn 5 to 8.
  // snd_flight counts only unacknowledged segments.
  while (Diff(kcp->snd_nxt, kcp->snd_una + window) < 0 && !kcp->snd_queue.empty() &&
         (kcp->snd_flight == 0 || kcp->nsnd_buf < kcp->snd_flight)) {
    IKCPSEG seg = std::move(kcp->snd_queue.front());
    kcp->snd_queue.pop_front();
    --kcp->nsnd_que;
    seg.conv = kcp->conv;
    seg.cmd = IKCP_CMD_PUSH;
    seg.wnd = control.wnd;
    seg.ts = current;
    // Numbered here and not in ikcp_send, which keeps snd_buf consecutive.
    seg.sn = kcp->snd_nxt++;
    seg.una = kcp->rcv_nxt;
    seg.resendts = current;
    seg.rto = static_cast<IUINT32>(kcp->rx_rto);
    seg.fastack = 0;
    seg.xmit = 0;
    kcp->snd_buf.push_back(std::move(seg));
    ++kcp->nsnd_buf;
  }

  const IUINT32 resend = kcp->fastresend > 0 ? static_cast<IUINT32>(kcp->fastresend) : 0xFFFFFFFFu;
  // Without nodelay the first timeout gets an eighth more: 200 becomes 225.
  const IUINT32 rto_extra = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rx_rto >> 3) : 0;
  for (auto& seg : kcp->snd_buf) {
    if (seg.acked) continue;
    bool send = false;
    if (seg.xmit == 0) {
      send = true;
      seg.xmit++;
      seg.rto = static_cast<IUINT32>(kcp->rx_rto);
      seg.resendts = current + seg.rto + rto_extra;
    } else if (Diff(current, seg.resendts) >= 0) {
      send = true;
      seg.xmit++;
      kcp->xmit++;
      if (kcp->nodelay == 0) {
        // From 200 with rx_rto 200, nodelay 0 doubles to 400 and 800, nodelay 1 adds half of
        // itself for 300 and 450, and 2 or more adds half of rx_rto for 300 and 400.
        seg.rto += std::max(seg.rto, static_cast<IUINT32>(kcp->rx_rto));
      } else {
        const IUINT32 step = kcp->nodelay < 2 ? seg.rto : static_cast<IUINT32>(kcp->rx_rto);
        seg.rto += step / 2;
      }
      seg.rto = std::min(seg.rto, kRtoMax);
      seg.resendts = current + seg.rto;
    } else if (seg.fastack >= resend) {
      // With a limit of 5, a segment already sent six times waits for its timer.
      if (kcp->fastlimit <= 0 || seg.xmit <= static_cast<IUINT32>(kcp->fastlimit)) {
        send = true;
        seg.xmit++;
        seg.fastack = 0;
        seg.resendts = current + seg.rto;
      }
    }
    if (!send) continue;
    // A fresh ts makes the echoed time measure this copy, and CountSkips relies on it.
    seg.ts = current;
    seg.wnd = control.wnd;
    seg.una = kcp->rcv_nxt;
    make_room(IKCP_OVERHEAD + seg.data.size());
    p = EncodeHeader(p, seg);
    if (!seg.data.empty()) {
      std::memcpy(p, seg.data.data(), seg.data.size());
      p += seg.data.size();
    }
    // Only a mark for the caller; sending goes on.
    if (seg.xmit >= kcp->dead_link) kcp->state = -1;
  }
  Output(kcp, static_cast<size_t>(p - base));
}

void ikcp_update(ikcpcb* kcp, IUINT32 current) {
  kcp->current = current;
  if (!kcp->updated) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  IINT32 slap = Diff(current, kcp->ts_flush);
  // A clock jump of ten seconds or more either way restarts the schedule; a clock set back would
  // otherwise hold up flushes.
  if (slap >= 10000 || slap < -10000) {
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // With interval 10 and a flush due at 100, a call at 103 sets the next to 110; a call at 125
    // finds 110 past and sets 135, so missed flushes do not pile up.
    if (Diff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current) {
  if (!kcp->updated) return current;
  IUINT32 ts_flush = kcp->ts_flush;
  // Mirrors the reset in ikcp_update, which would flush at once here.
  if (Diff(current, ts_flush) >= 10000 || Diff(current, ts_flush) < -10000) ts_flush = current;
  if (Diff(current, ts_flush) >= 0) return current;
  const IUINT32 until_flush = static_cast<IUINT32>(Diff(ts_flush, current));
  IUINT32 until_packet = 0xFFFFFFFFu;
  for (const auto& seg : kcp->snd_buf) {
    if (seg.acked) continue;
    const IINT32 d = Diff(seg.resendts, current);
    if (d <= 0) return current;
    until_packet = std::min(until_packet, static_cast<IUINT32>(d));
  }
  IUINT32 wait = std::min(until_packet, until_flush);
  wait = std::min(wait, kcp->interval);
  return current + wait;
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
  if (mtu < 50 || mtu < static_cast<int>(IKCP_OVERHEAD)) return -1;
  kcp->mtu = static_cast<IUINT32>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  // May move the storage ikcp_flush is writing into, so this must not be called from the output
  // callback.
  kcp->buffer.assign((kcp->mtu + IKCP_OVERHEAD) * 3, 0);
  return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
  if (sndwnd > 0) kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
  // The receive window must hold the largest message.
  if (rcvwnd > 0) kcp->rcv_wnd = std::max(static_cast<IUINT32>(rcvwnd), IKCP_MAX_FRAGMENTS);
  return 0;
}

int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<IUINT32>(nodelay);
    // Reaches rx_rto with the next round-trip sample, not at once.
    kcp->rx_minrto = static_cast<IINT32>(nodelay ? kRtoNoDelayMin : kRtoMin);
  }
  if (interval >= 0) kcp->interval = static_cast<IUINT32>(std::clamp(interval, 10, 5000));
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int ikcp_waitsnd(const ikcpcb* kcp) { return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que); }
