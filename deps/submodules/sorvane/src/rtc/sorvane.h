#ifndef SORVANE_RTC_SORVANE_H_
#define SORVANE_RTC_SORVANE_H_

/* The media library's function interface. The application includes nothing
 * else from the library; records here are shared with it byte for byte. */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SORVANE_EXPORT __attribute__((visibility("default")))
#else
#define SORVANE_EXPORT
#endif

#ifdef __cplusplus
#define SORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define SORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* First argument of the connection-status callback (32-bit). */
typedef enum SorvaneConnectionStatus {
  SORVANE_CONNECTION_CONNECTING = 0,
  SORVANE_CONNECTION_CONNECTED = 1,
  SORVANE_CONNECTION_GATHERING = 2,
  SORVANE_CONNECTION_DISCONNECTED = 3,
  SORVANE_CONNECTION_FAILED = 4,
  SORVANE_CONNECTION_CLOSED = 5,
  SORVANE_CONNECTION_INCORRECT_PASSWORD = 6,
  SORVANE_CONNECTION_NO_SUCH_TRANSMISSION_ID = 7,
  SORVANE_CONNECTION_REMOTE_UNAVAILABLE = 8
} SorvaneConnectionStatus;

/* Values of SorvaneJoinFailure.code. */
enum {
  SORVANE_JOIN_FAILURE_PASSWORD_REQUIRED = 0,
  SORVANE_JOIN_FAILURE_AUTHENTICATION_FAILED = 1,
  SORVANE_JOIN_FAILURE_NO_SUCH_TRANSMISSION = 2,
  SORVANE_JOIN_FAILURE_REMOTE_UNAVAILABLE = 3,
  SORVANE_JOIN_FAILURE_AUTHENTICATION_THROTTLED = 4,
  SORVANE_JOIN_FAILURE_CREDENTIAL_SERVICE_BUSY = 5,
  SORVANE_JOIN_FAILURE_NOT_AUTHENTICATED = 6,
  SORVANE_JOIN_FAILURE_UNKNOWN = 7
};

/* The classified reason of a refused join. */
typedef struct SorvaneJoinFailure {
  uint8_t code;        /* SORVANE_JOIN_FAILURE_* */
  int32_t status;      /* the SorvaneConnectionStatus reporting it */
  int32_t retry_after; /* seconds to wait before trying again; 0 when none */
} SorvaneJoinFailure;

/* A signalling server address split into host (IPv6 literals keep their
 * brackets), path (empty or starting with "/") and port (0 when none). */
typedef struct SorvaneSignalServerAddress {
  char host[256];
  char path[256];
  int32_t port;
} SorvaneSignalServerAddress;

SORVANE_STATIC_ASSERT(sizeof(SorvaneConnectionStatus) == 4, "connection status is 32-bit");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, code) == 0, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, status) == 4, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneJoinFailure, retry_after) == 8, "join failure layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneJoinFailure) == 12, "join failure layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneSignalServerAddress, path) == 256, "address layout");
SORVANE_STATIC_ASSERT(offsetof(SorvaneSignalServerAddress, port) == 512, "address layout");
SORVANE_STATIC_ASSERT(sizeof(SorvaneSignalServerAddress) == 516, "address layout");

/* Classifies a refused join from its JSON message. Never fails: unusable
 * input gives code UNKNOWN, status FAILED and no retry delay. */
SORVANE_EXPORT SorvaneJoinFailure SorvaneParseJoinFailure(const char* message, size_t length);

/* 0 and *out filled, or -1 when the address is not a usable signalling
 * address ("wss://" or "https://" scheme, or none). */
SORVANE_EXPORT int32_t SorvaneParseSignalServerAddress(const char* address, size_t length,
                                                       SorvaneSignalServerAddress* out);

/* Writes "http://host:port" (or "" for no proxy) with its NUL into out;
 * -1 when the text is no usable HTTP proxy or out is too small. */
SORVANE_EXPORT int32_t SorvaneNormalizeSignalingProxy(const char* proxy, size_t length,
                                                      char* out, size_t capacity);

/* Writes the canonical text of a direct-session peer address with its NUL;
 * -1 when the address is refused or out is too small. */
SORVANE_EXPORT int32_t SorvaneNormalizeDirectAddress(const char* address, size_t length,
                                                     char* out, size_t capacity);

/* 1 when the two addresses can form a direct session, else 0. */
SORVANE_EXPORT int32_t SorvaneIsDirectAddressPair(const char* first, size_t first_length,
                                                  const char* second, size_t second_length);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* SORVANE_RTC_SORVANE_H_ */
