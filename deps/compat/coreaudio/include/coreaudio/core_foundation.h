#pragma once

// The slice of CoreFoundation that an audio server plug-in uses: reference
// counted immutable strings, constant UUIDs, and the COM-style types of the
// plug-in interface.

#include <atomic>
#include <cstdint>
#include <cstring>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef void* LPVOID;
typedef long CFIndex;
typedef uint8_t Boolean;
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef double Float64;
typedef float Float32;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const void* CFAllocatorRef;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80000004);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80000005);

struct CFUUIDBytes {
  uint8_t byte[16];
};
typedef CFUUIDBytes REFIID;

// Every object starts with this header; constants are never freed.
struct BvCFObject {
  uint32_t type;
  bool constant;
  mutable std::atomic<CFIndex> retain_count;
};

struct BvCFString {
  BvCFObject header;
  const char* text;
  size_t length;
};
typedef const BvCFString* CFStringRef;

struct BvCFUUID {
  BvCFObject header;
  CFUUIDBytes bytes;
};
typedef const BvCFUUID* CFUUIDRef;

inline constexpr uint32_t kBvCFStringType = 1;
inline constexpr uint32_t kBvCFUUIDType = 2;

CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);
CFIndex CFGetRetainCount(CFTypeRef object);
Boolean CFEqual(CFTypeRef a, CFTypeRef b);

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFIndex CFStringGetLength(CFStringRef string);

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef allocator, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3,
                                         uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9,
                                         uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
                                         uint8_t b15);
CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);
CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef allocator, CFUUIDBytes bytes);

// A compile-time constant string, one object per literal.
#define CFSTR(literal)                                                                                      \
  ([]() -> CFStringRef {                                                                                    \
    static const BvCFString bv_constant{{kBvCFStringType, true, {1}}, "" literal, sizeof(literal) - 1};    \
    return &bv_constant;                                                                                    \
  }())
