#pragma once

// Drives the DTLS engine's retransmissions on the agent's GLib context and
// abandons the handshake at a fixed deadline.

#include <glib.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>

namespace sorvane {

class DtlsHandshakeTimer {
 public:
  enum class Failure : int { kDeadline = 0, kRetransmit = 1 };
  using FailureCallback = std::function<void(Failure)>;
  using NowUs = std::function<int64_t()>;

  // `now_us` reads monotonic microseconds (the GLib clock when empty).
  explicit DtlsHandshakeTimer(NowUs now_us = {});
  ~DtlsHandshakeTimer();
  DtlsHandshakeTimer(const DtlsHandshakeTimer&) = delete;
  DtlsHandshakeTimer& operator=(const DtlsHandshakeTimer&) = delete;

  void Start(SSL* connection, GMainContext* context, int timeout_ms, FailureCallback on_failure);
  void Reschedule();
  void Cancel();

 private:
  static gboolean OnSourceStatic(gpointer self);
  void OnSource();
  void Fire(Failure failure);
  void RemoveSource();
  int64_t Now() const;

  NowUs now_us_;
  SSL* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  GSource* source_ = nullptr;
  int64_t deadline_us_ = 0;
  FailureCallback on_failure_;
};

}  // namespace sorvane
