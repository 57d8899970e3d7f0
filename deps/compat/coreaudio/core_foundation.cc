#include "coreaudio/core_foundation.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

const BvCFObject* Header(CFTypeRef object) { return static_cast<const BvCFObject*>(object); }

}  // namespace

CFTypeRef CFRetain(CFTypeRef object) {
  if (object) Header(object)->retain_count.fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object) return;
  const BvCFObject* header = Header(object);
  if (header->retain_count.fetch_sub(1) != 1 || header->constant) return;
  if (header->type == kBvCFStringType) {
    auto* string = static_cast<const BvCFString*>(object);
    delete[] string->text;
    delete string;
  } else if (header->type == kBvCFUUIDType) {
    delete static_cast<const BvCFUUID*>(object);
  }
}

CFIndex CFGetRetainCount(CFTypeRef object) { return object ? Header(object)->retain_count.load() : 0; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b || Header(a)->type != Header(b)->type) return false;
  if (Header(a)->type == kBvCFStringType) {
    auto* x = static_cast<const BvCFString*>(a);
    auto* y = static_cast<const BvCFString*>(b);
    return x->length == y->length && std::memcmp(x->text, y->text, x->length) == 0;
  }
  auto* x = static_cast<const BvCFUUID*>(a);
  auto* y = static_cast<const BvCFUUID*>(b);
  return std::memcmp(x->bytes.byte, y->bytes.byte, 16) == 0;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || encoding != kCFStringEncodingUTF8) return nullptr;
  const size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return new BvCFString{{kBvCFStringType, false, {1}}, copy, length};
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding) {
  return string && encoding == kCFStringEncodingUTF8 ? string->text : nullptr;
}

CFIndex CFStringGetLength(CFStringRef string) { return string ? static_cast<CFIndex>(string->length) : 0; }

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                                         uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10,
                                         uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15) {
  // Constants live for the process; one object per distinct value.
  static std::mutex mutex;
  static std::vector<const BvCFUUID*>* constants = new std::vector<const BvCFUUID*>();
  const CFUUIDBytes bytes{{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15}};
  std::lock_guard lock(mutex);
  for (const BvCFUUID* uuid : *constants) {
    if (std::memcmp(uuid->bytes.byte, bytes.byte, 16) == 0) return uuid;
  }
  const BvCFUUID* uuid = new BvCFUUID{{kBvCFUUIDType, true, {1}}, bytes};
  constants->push_back(uuid);
  return uuid;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) { return uuid ? uuid->bytes : CFUUIDBytes{}; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  return new BvCFUUID{{kBvCFUUIDType, false, {1}}, bytes};
}
