/*
 * Keeps at most one GLib source pending, set for the earlier of the DTLS engine's next
 * retransmission and the fixed deadline. When it fires, the engine handles its timeout and the
 * next wait is worked out, until Cancel or a failure ends the cycle.
 */
#include "ice/dtls_handshake_timer.h"

#include <openssl/err.h>

#include <algorithm>

namespace sorvane {

DtlsHandshakeTimer::DtlsHandshakeTimer(NowUs now_us) : now_us_(std::move(now_us)) {}

DtlsHandshakeTimer::~DtlsHandshakeTimer() { Cancel(); }

int64_t DtlsHandshakeTimer::Now() const { return now_us_ ? now_us_() : g_get_monotonic_time(); }

void DtlsHandshakeTimer::Start(SSL* connection, GMainContext* context, int timeout_ms, FailureCallback on_failure) {
  Cancel();
  connection_ = connection;
  context_ = context;
  deadline_us_ = Now() + static_cast<int64_t>(timeout_ms) * 1000;
  on_failure_ = std::move(on_failure);
  Reschedule();
}

// The wait reflects the engine's timer at this moment, so it has to be called again when that
// timer changes. Past the deadline it reports failure before returning, even from within Start.
void DtlsHandshakeTimer::Reschedule() {
  RemoveSource();
  if (!connection_ || !context_) return;
  const int64_t now = Now();
  if (now >= deadline_us_) {
    Fire(Failure::kDeadline);
    return;
  }
  int64_t wait_us = deadline_us_ - now;
  timeval engine{};
  if (DTLSv1_get_timeout(connection_, &engine) == 1) {
    const int64_t engine_us = static_cast<int64_t>(engine.tv_sec) * 1000000 + engine.tv_usec;
    wait_us = std::min(wait_us, engine_us);
  }
  // Rounds up to whole milliseconds: 1 us waits 1 ms, where rounding down would wake too early and
  // spin.
  source_ = g_timeout_source_new(static_cast<guint>((wait_us + 999) / 1000));
  g_source_set_callback(source_, &DtlsHandshakeTimer::OnSourceStatic, this, nullptr);
  g_source_attach(source_, context_);
}

gboolean DtlsHandshakeTimer::OnSourceStatic(gpointer self) {
  static_cast<DtlsHandshakeTimer*>(self)->OnSource();
  return G_SOURCE_REMOVE;
}

void DtlsHandshakeTimer::OnSource() {
  // The source is finished once this returns; forget it without destroying twice.
  if (source_) {
    g_source_unref(source_);
    source_ = nullptr;
  }
  if (!connection_) return;
  if (Now() >= deadline_us_) {
    Fire(Failure::kDeadline);
    return;
  }
  ERR_clear_error();
  if (DTLSv1_handle_timeout(connection_) < 0) {
    Fire(Failure::kRetransmit);
    return;
  }
  Reschedule();
}

void DtlsHandshakeTimer::Fire(Failure failure) {
  // Moved to a local and all state cleared first, so the callback runs once and may start or
  // destroy this timer; no member is touched afterwards.
  FailureCallback callback = std::move(on_failure_);
  on_failure_ = nullptr;
  RemoveSource();
  connection_ = nullptr;
  context_ = nullptr;
  if (callback) callback(failure);
}

void DtlsHandshakeTimer::RemoveSource() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
}

void DtlsHandshakeTimer::Cancel() {
  RemoveSource();
  connection_ = nullptr;
  context_ = nullptr;
  on_failure_ = nullptr;
}

}  // namespace sorvane
