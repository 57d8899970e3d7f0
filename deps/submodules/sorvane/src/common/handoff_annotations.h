#pragma once

// Hand-offs through GLib's main context go through locks GLib takes inside
// itself, which ThreadSanitizer cannot see in an uninstrumented GLib. The
// sending side marks the hand-off object released and the receiving side
// acquires it, so the race detector sees the order GLib guarantees.
// Nothing is emitted in other builds.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define SV_HANDOFF_RELEASE(address) __tsan_release(static_cast<void*>(address))
#define SV_HANDOFF_ACQUIRE(address) __tsan_acquire(static_cast<void*>(address))
#else
#define SV_HANDOFF_RELEASE(address) static_cast<void>(address)
#define SV_HANDOFF_ACQUIRE(address) static_cast<void>(address)
#endif
