// The audio server plug-in that publishes "Brennvale Microphone": one
// device with an output stream and an input stream on one sample-time line,
// so whatever is played into it can be recorded from it. All state is
// static; nothing is created after load.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "coreaudio/audio_server_plugin.h"
#include "coreaudio/core_foundation.h"
#include "coreaudio/host_time.h"

// Answers the audio host through a table of C functions handed out by the factory at the end.
// Property calls, whether asking for existence, settability, size or value, go through one
// dispatcher, ReadProperty, which fills a Reply, so the answers cannot disagree. Audio passes from
// DoIO writes to DoIO reads through a mono ring indexed by absolute sample time, with a frame
// window that says which samples are valid. Start and Stop empty that window at the first start
// and last stop, and the ring mutex guards both window and ring. Initialize has to run before
// Timestamp, which divides by the tick rate computed there.
#define BRENNVALE_PREFIX "net.brennvale"

namespace {

// The four IDs are consecutive, and ReadProperty relies on that: it accepts an object by testing
// the range from kPlugIn to kOutputStream.
constexpr AudioObjectID kPlugIn = 1;
constexpr AudioObjectID kDevice = 2;
constexpr AudioObjectID kInputStream = 3;
constexpr AudioObjectID kOutputStream = 4;
// Must stay a power of two, because DoIO finds a slot by masking with kRingFrames - 1. At 48000
// frames a second the ring holds about 0.68 seconds.
constexpr UInt32 kRingFrames = 32768;
// Spacing of the clock's reported points in frames: 512 at 48000 Hz is about 10.7 ms. The ring
// length is 64 whole periods.
constexpr UInt32 kZeroTimeStampPeriod = 512;
constexpr Float64 kSampleRate = 48000.0;

constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kUnknownProperty = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kIllegal = kAudioHardwareIllegalOperationError;
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kUnsupportedFormat = kAudioDeviceUnsupportedFormatError;
constexpr OSStatus kUnsupported = kAudioHardwareUnsupportedOperationError;

// Packed 32-bit float, one channel, one frame per packet, so a frame is 4 bytes. DoIO moves
// samples as Float32 and indexes by frame, so a change of channels or sample type here has to be
// matched there.
constexpr AudioStreamBasicDescription kFormat{kSampleRate, kAudioFormatLinearPCM,
                                              kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
// Minimum and maximum rate are equal, which offers the host exactly one rate.
constexpr AudioStreamRangedDescription kRangedFormat{kFormat, {kSampleRate, kSampleRate}};

// -------------------------------------------------------------- state

pthread_mutex_t ringMutex = PTHREAD_MUTEX_INITIALIZER;
// Declared ahead because interfacePtr needs its address, while the definition has to follow the
// functions it lists.
extern AudioServerPlugInDriverInterface interface;
// Callers receive the address of this pointer, not of the table: a COM-style object is a pointer
// to a pointer to its function table.
AudioServerPlugInDriverInterface* interfacePtr = &interface;
// Set by SetProperty without the ring lock and read by the real-time DoIO, hence atomic. Both
// streams begin active.
std::atomic<uint8_t> inputActive{1};
std::atomic<uint8_t> outputActive{1};
// Counted only to give AddRef and Release their return values. The driver is static, so reaching
// zero frees nothing.
std::atomic<SInt32> references{0};
// Null until Initialize, so SetProperty tests it before notifying.
AudioServerPlugInHostRef host = nullptr;
// Host clock ticks per audio frame, fractional on purpose: rounding it would make the sample clock
// drift.
Float64 ticksPerFrame = 0;
UInt64 clockOrigin = 0;
// Number of starts not yet matched by a stop. It changes only under ringMutex, together with the
// window reset, but is atomic because the 'goin' property reads it without the lock.
std::atomic<SInt32> running{0};
// endFrame and firstFrame bound the valid audio as a half-open range, firstFrame included and
// endFrame excluded. Equal values mean the ring holds nothing to read, whatever its slots contain.
// Both are guarded by ringMutex.
SInt64 endFrame = 0;
SInt64 firstFrame = 0;
Float32 ring[kRingFrames] = {};

[[maybe_unused]] const int kMutexCleanup = std::atexit([] { pthread_mutex_destroy(&ringMutex); });

// The same string answers 'uid ' and is compared in the 'uidd' lookup, so a client can turn the
// reported UID back into the device ID. CFSTR takes a literal, which is why the prefix is a macro.
CFStringRef DeviceUid() { return CFSTR(BRENNVALE_PREFIX ".microphone.device"); }

// -------------------------------------------------------------- replies

struct Reply {
  // Null data marks a size query: the reply methods then report the size and copy nothing.
  void* data;
  UInt32 capacity;
  UInt32* size;

  // Sets the size before any check, so a size query gets its answer and a caller with too small a
  // buffer learns how much is needed along with kBadSize.
  OSStatus Put(const void* value, UInt32 bytes) {
    *size = bytes;
    if (!data) return 0;
    if (capacity < bytes) return kBadSize;
    if (bytes) std::memcpy(data, value, bytes);
    return 0;
  }
  OSStatus Empty() { return Put(nullptr, 0); }
  OSStatus U32(UInt32 value) { return Put(&value, sizeof value); }
  OSStatus F64(Float64 value) { return Put(&value, sizeof value); }
  OSStatus String(CFStringRef value) {
    *size = sizeof(CFStringRef);
    if (!data) return 0;
    if (capacity < sizeof(CFStringRef)) return kBadSize;
    // The caller receives its own reference to release. A size query returns earlier and so
    // retains nothing.
    CFRetain(value);
    std::memcpy(data, &value, sizeof value);
    return 0;
  }
  OSStatus NoIds() {
    *size = 0;
    return 0;
  }
  // Unlike Put, a short buffer is not an error: as many whole IDs as fit are copied and the size
  // is cut to match. With two IDs and a capacity of 7, 7 / 4 gives one ID and a size of 4.
  OSStatus Ids(const AudioObjectID* ids, UInt32 count) {
    *size = count * 4;
    if (!data) return 0;
    const UInt32 copied = std::min(capacity / 4, count);
    if (copied) std::memcpy(data, ids, copied * 4);
    *size = copied * 4;
    return 0;
  }
};

// The default case stands for both streams; ReadProperty has already turned away IDs outside the
// four objects.
AudioClassID ClassOf(AudioObjectID object) {
  switch (object) {
    case kPlugIn:
      return FourCC("aplg");
    case kDevice:
      return FourCC("adev");
    default:
      return FourCC("astr");
  }
}

AudioObjectID OwnerOf(AudioObjectID object) {
  switch (object) {
    case kPlugIn:
      return 0;
    case kDevice:
      return kPlugIn;
    default:
      return kDevice;
  }
}

// Lists direct children only: the plug-in owns the device, the device owns the streams, and
// streams own nothing. The filter is a class ID, with 'aobj' matching every class. Scope narrows
// the stream list, and a scope that is neither input nor output gets both streams.
OSStatus OwnedList(AudioObjectID object, UInt32 filter, AudioObjectPropertyScope scope, Reply& reply) {
  const bool any = filter == FourCC("aobj");
  if (object == kPlugIn) {
    static const AudioObjectID device[] = {kDevice};
    return reply.Ids(device, any || filter == FourCC("adev") ? 1 : 0);
  }
  if (object == kDevice && (any || filter == FourCC("astr"))) {
    static const AudioObjectID input[] = {kInputStream};
    static const AudioObjectID output[] = {kOutputStream};
    static const AudioObjectID both[] = {kInputStream, kOutputStream};
    if (scope == kAudioObjectPropertyScopeOutput) return reply.Ids(output, 1);
    if (scope == kAudioObjectPropertyScopeInput) return reply.Ids(input, 1);
    return reply.Ids(both, 2);
  }
  return reply.NoIds();
}

OSStatus PlugInProperty(AudioObjectPropertySelector selector, UInt32 qualifier_size, const void* qualifier,
                        Reply& reply) {
  switch (selector) {
    case FourCC("box#"):
    case FourCC("clk#"):
      return reply.Empty();
    case FourCC("piid"):
      return reply.String(CFSTR(BRENNVALE_PREFIX ".microphone.driver"));
    case FourCC("rsrc"):
      return reply.String(CFSTR(""));
    case FourCC("uidb"):
    case FourCC("uidc"):
      return reply.U32(0);
    case FourCC("uidd"): {
      // A size query succeeds without a qualifier. HasProperty depends on this, since it passes
      // none.
      if (!reply.data) {
        *reply.size = 4;
        return 0;
      }
      if (qualifier_size != sizeof(CFStringRef) || !qualifier) return kBadSize;
      CFStringRef uid = nullptr;
      std::memcpy(&uid, qualifier, sizeof uid);
      // A UID that is null or belongs to something else gives object 0 with a success status, not
      // an error.
      return reply.U32(uid && CFEqual(uid, DeviceUid()) ? kDevice : 0);
    }
    default:
      return kUnknownProperty;
  }
}

OSStatus DeviceProperty(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, Reply& reply) {
  switch (selector) {
    case FourCC("akin"):
      // Written out by hand because a buffer under 4 bytes gets an empty list and success here,
      // where U32 would return kBadSize.
      if (!reply.data) {
        *reply.size = 4;
      } else if (reply.capacity >= 4) {
        const AudioObjectID self = kDevice;
        std::memcpy(reply.data, &self, 4);
        *reply.size = 4;
      } else {
        *reply.size = 0;
      }
      return 0;
    case FourCC("clkd"):
    case FourCC("hidn"):
    case FourCC("ltnc"):
    case FourCC("saft"):
    case FourCC("sflt"):
      return reply.U32(0);
    case FourCC("ctrl"):
      return reply.Empty();
    case FourCC("dflt"):
      // Only the input scope says yes, so the device can be offered as a default microphone but
      // not as a default output.
      return reply.U32(scope == kAudioObjectPropertyScopeInput ? 1 : 0);
    case FourCC("goin"):
      return reply.U32(running.load() != 0 ? 1 : 0);
    case FourCC("livn"):
      return reply.U32(1);
    case FourCC("muid"):
      return reply.String(CFSTR(BRENNVALE_PREFIX ".microphone.model"));
    case FourCC("nsr#"): {
      const AudioValueRange range{kSampleRate, kSampleRate};
      return reply.Put(&range, sizeof range);
    }
    case FourCC("nsrt"):
      return reply.F64(kSampleRate);
    case FourCC("ring"):
      return reply.U32(kZeroTimeStampPeriod);
    case FourCC("tran"):
      return reply.U32(FourCC("virt"));
    case FourCC("uid "):
      return reply.String(DeviceUid());
    default:
      return kUnknownProperty;
  }
}

OSStatus StreamProperty(AudioObjectID object, AudioObjectPropertySelector selector, Reply& reply) {
  const bool input = object == kInputStream;
  switch (selector) {
    case FourCC("ltnc"):
      return reply.U32(0);
    case FourCC("pft "):
    // The 'pft ' and 'sfmt' selectors share one answer because samples are not converted between
    // the two.
    case FourCC("sfmt"):
      return reply.Put(&kFormat, sizeof kFormat);
    case FourCC("pfta"):
    case FourCC("sfma"):
      return reply.Put(&kRangedFormat, sizeof kRangedFormat);
    case FourCC("sact"):
      return reply.U32((input ? inputActive : outputActive).load());
    case FourCC("schn"):
      return reply.U32(1);
    case FourCC("sdir"):
      return reply.U32(input ? 1 : 0);
    case FourCC("term"):
      return reply.U32(input ? FourCC("micr") : FourCC("line"));
    default:
      return kUnknownProperty;
  }
}

// The single source of property answers. Selectors common to all objects are handled first, and
// the rest go to the function for the object's kind. An unknown selector returns kUnknownProperty,
// which HasProperty, IsSettable and SetProperty use as their existence test, so a property added
// here becomes visible to all of them.
OSStatus ReadProperty(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                      const void* qualifier, Reply& reply) {
  if (object < kPlugIn || object > kOutputStream) return kBadObject;
  const AudioObjectPropertySelector selector = address->mSelector;
  const AudioObjectPropertyScope scope = address->mScope;
  switch (selector) {
    case FourCC("bcls"):
      return reply.U32(FourCC("aobj"));
    case FourCC("clas"):
      return reply.U32(ClassOf(object));
    case FourCC("stdv"):
      return reply.U32(OwnerOf(object));
    case FourCC("lmak"):
      return reply.String(CFSTR("Brennvale"));
    case FourCC("lnam"):
      return reply.String(CFSTR("Brennvale Microphone"));
    case FourCC("ownd"): {
      UInt32 filter = FourCC("aobj");
      // Without a qualifier of exactly one class ID the filter stays at 'aobj', which lists
      // everything owned.
      if (qualifier_size == 4 && qualifier) std::memcpy(&filter, qualifier, 4);
      return OwnedList(object, filter, scope, reply);
    }
    case FourCC("dev#"):
      if (object != kPlugIn) return kUnknownProperty;
      return OwnedList(object, FourCC("aobj"), scope, reply);
    case FourCC("stm#"):
      if (object != kDevice) return kUnknownProperty;
      return OwnedList(object, FourCC("aobj"), scope, reply);
    default:
      break;
  }
  if (object == kPlugIn) return PlugInProperty(selector, qualifier_size, qualifier, reply);
  if (object == kDevice) return DeviceProperty(selector, scope, reply);
  return StreamProperty(object, selector, reply);
}

bool IsSettableSelector(AudioObjectPropertySelector selector) {
  return selector == FourCC("nsrt") || selector == FourCC("pft ") || selector == FourCC("sact") ||
         selector == FourCC("sfmt");
}

// -------------------------------------------------------------- entry points

HRESULT Query(void*, REFIID uuid, LPVOID* out) {
  if (!out) return E_POINTER;
  if (SameUUIDBytes(uuid, kIUnknownUUIDBytes) || SameUUIDBytes(uuid, kAudioServerPlugInDriverInterfaceUUIDBytes)) {
    *out = &interfacePtr;
    // A successful query hands out a reference that the caller gives back through Release.
    references.fetch_add(1);
    return 0;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG AddRef(void*) { return static_cast<ULONG>(references.fetch_add(1) + 1); }
ULONG Release(void*) { return static_cast<ULONG>(references.fetch_sub(1) - 1); }

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host_interface) {
  host = host_interface;
  mach_timebase_info_data_t timebase{};
  mach_timebase_info(&timebase);
  // Timebase numer / denom is nanoseconds per tick, so this is nanoseconds per frame divided by
  // that. With numer 125 and denom 3 it is 3e9 / 6e6 = 500 ticks per frame.
  ticksPerFrame = (1e9 * timebase.denom) / (kSampleRate * timebase.numer);
  // Sample time zero is fixed here, not in Start, so stopping and restarting the device does not
  // move the timeline.
  clockOrigin = mach_absolute_time();
  return 0;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, CFTypeRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kUnsupported;
}
OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kUnsupported; }

OSStatus ClientChanged(AudioServerPlugInDriverRef, AudioObjectID device, const AudioServerPlugInClientInfo*) {
  return device == kDevice ? 0 : kBadObject;
}

OSStatus ConfigChange(AudioServerPlugInDriverRef, AudioObjectID device, UInt64, void*) {
  return device == kDevice ? 0 : kBadObject;
}

Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t_shim,
                    const AudioObjectPropertyAddress* address) {
  if (!address) return false;
  UInt32 size = 0;
  // Null data makes this a pure existence check: nothing is copied or retained.
  Reply reply{nullptr, 0, &size};
  return ReadProperty(object, address, 0, nullptr, reply) == 0;
}

OSStatus IsSettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t_shim,
                    const AudioObjectPropertyAddress* address, Boolean* out) {
  if (!out || !address) return kUnknownProperty;
  UInt32 size = 0;
  Reply reply{nullptr, 0, &size};
  if (ReadProperty(object, address, 0, nullptr, reply) != 0) return kUnknownProperty;
  *out = IsSettableSelector(address->mSelector) ? 1 : 0;
  return 0;
}

OSStatus PropertySize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t_shim,
                      const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                      UInt32* out_size) {
  if (!address || !out_size) return kIllegal;
  Reply reply{nullptr, 0, out_size};
  return ReadProperty(object, address, qualifier_size, qualifier, reply);
}

OSStatus GetProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t_shim,
                     const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                     UInt32 data_size, UInt32* out_size, void* out_data) {
  if (!address || !out_size) return kIllegal;
  // A null buffer is accepted only with size 0, and the call then acts as a size query.
  if (data_size != 0 && !out_data) return kIllegal;
  Reply reply{out_data, data_size, out_size};
  return ReadProperty(object, address, qualifier_size, qualifier, reply);
}

OSStatus SetProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t_shim,
                     const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                     UInt32 data_size, const void* data) {
  if (!address) return kUnknownProperty;
  UInt32 size = 0;
  Reply probe{nullptr, 0, &size};
  // Also proves that the selector belongs to this object. 'sact' on the device fails here, so the
  // code at the end can take any object other than the input stream to be the output stream.
  if (ReadProperty(object, address, qualifier_size, qualifier, probe) != 0) return kUnknownProperty;
  const AudioObjectPropertySelector selector = address->mSelector;
  if (!IsSettableSelector(selector) || !data) return kIllegal;
  if (selector == FourCC("nsrt")) {
    if (data_size != sizeof(Float64)) return kBadSize;
    Float64 rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    // Nothing is stored: the one supported rate is accepted as already in force and others are
    // refused.
    return rate == kSampleRate ? 0 : kUnsupportedFormat;
  }
  if (selector == FourCC("pft ") || selector == FourCC("sfmt")) {
    if (data_size != sizeof(AudioStreamBasicDescription)) return kBadSize;
    // Compares the bytes before mReserved, so a caller's value in that field does not cause a
    // refusal.
    return std::memcmp(data, &kFormat, offsetof(AudioStreamBasicDescription, mReserved)) == 0 ? 0
                                                                                               : kUnsupportedFormat;
  }
  // 'sact'
  if (data_size != sizeof(UInt32)) return kBadSize;
  UInt32 value = 0;
  std::memcpy(&value, data, sizeof value);
  const uint8_t flag = value != 0 ? 1 : 0;
  // The exchange returns the former flag in the same atomic step, so the host is notified only on
  // a real change. Setting 5 on an active stream becomes 1 and stays silent.
  const uint8_t old = (object == kInputStream ? inputActive : outputActive).exchange(flag);
  if (old != flag && host && host->PropertiesChanged) host->PropertiesChanged(host, object, 1, address);
  return 0;
}

OSStatus Start(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kBadObject;
  pthread_mutex_lock(&ringMutex);
  // Only the first start empties the window. A second client starting must not discard audio
  // already flowing. The lock keeps DoIO from seeing the new count with the old window.
  if (running.fetch_add(1) == 0) endFrame = firstFrame = 0;
  pthread_mutex_unlock(&ringMutex);
  return 0;
}

OSStatus Stop(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDevice) return kBadObject;
  pthread_mutex_lock(&ringMutex);
  OSStatus status = 0;
  // A stop without a matching start is refused, so the count cannot go below zero.
  if (running.load() == 0) {
    status = kIllegal;
  } else if (running.fetch_sub(1) == 1) {
    endFrame = firstFrame = 0;
  }
  pthread_mutex_unlock(&ringMutex);
  return status;
}

// Reports the latest period boundary at or before now, as a sample time and the host time that
// matches it. At 500 ticks per frame a period is 256000 ticks, so 600000 elapsed ticks give 2
// periods, sample time 1024 and host time origin + 512000.
OSStatus Timestamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* out_sample_time,
                   UInt64* out_host_time, UInt64* out_seed) {
  if (device != kDevice) return kBadObject;
  const UInt64 elapsed = mach_absolute_time() - clockOrigin;
  const auto periods = static_cast<UInt64>(static_cast<Float64>(elapsed) / (kZeroTimeStampPeriod * ticksPerFrame));
  const Float64 sample_time = static_cast<Float64>(periods * kZeroTimeStampPeriod);
  if (out_sample_time) *out_sample_time = sample_time;
  if (out_host_time) *out_host_time = clockOrigin + static_cast<UInt64>(sample_time * ticksPerFrame);
  // A constant seed tells the host that the timeline has not been restarted.
  if (out_seed) *out_seed = 1;
  return 0;
}

// Claims only the two operations DoIO carries out; the two lists have to stay in step.
OSStatus WillDo(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 operation, Boolean* out_will_do,
                Boolean* out_in_place) {
  if (out_will_do) {
    *out_will_do =
        operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
  }
  if (out_in_place) *out_in_place = 1;
  return device == kDevice ? 0 : kBadObject;
}

OSStatus BracketIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32, UInt32,
                   const AudioServerPlugInIOCycleInfo*) {
  return device == kDevice ? 0 : kBadObject;
}

// The real-time thread: no allocation, no logging, no waiting on the lock.
OSStatus DoIO(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32, UInt32 operation,
              UInt32 frames, const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void*) {
  if (device != kDevice) return kBadObject;
  const bool read = operation == kAudioServerPlugInIOOperationReadInput;
  const bool write = operation == kAudioServerPlugInIOOperationWriteMix;
  // Reading is allowed only on the input stream and writing only on the output stream.
  if (!(read && stream == kInputStream) && !(write && stream == kOutputStream)) return kUnsupported;
  // A block no longer than the ring cannot overwrite its own beginning.
  if (frames > kRingFrames || !cycle || !main_buffer) return kBadSize;
  auto* buffer = static_cast<Float32*>(main_buffer);
  // Silence goes in before any early return, so a read that misses the lock, finds the device
  // stopped or inactive, or overlaps the window only partly still returns defined samples.
  if (read) std::memset(buffer, 0, static_cast<size_t>(frames) * sizeof(Float32));
  // When the lock is busy a read returns silence and a write is dropped, both with success. A
  // dropped write leaves endFrame behind, and the next write sees that as a gap.
  if (pthread_mutex_trylock(&ringMutex) != 0) return 0;
  if (running.load() == 0) {
    pthread_mutex_unlock(&ringMutex);
    return 0;
  }
  // Maps an absolute frame to its slot: frame 32770 & 32767 is slot 2.
  constexpr SInt64 kMask = kRingFrames - 1;
  if (write) {
    const auto start = static_cast<SInt64>(cycle->mOutputTime.mSampleTime);
    const bool active = outputActive.load() != 0;
    const SInt64 n = active ? frames : 0;
    // A block that does not continue exactly at endFrame restarts the window, so stale slots are
    // not played for the gap. If endFrame is 1024 and the next block starts at 1536, firstFrame
    // becomes 1536 and frames 1024 to 1535 read as silence. An inactive output leaves the window
    // empty.
    if (!active || endFrame != start) firstFrame = start;
    endFrame = start + n;
    // Frames more than one ring length old have been overwritten. With firstFrame 0 and endFrame
    // 33280, it moves up to 512.
    firstFrame = std::max(firstFrame, endFrame - static_cast<SInt64>(kRingFrames));
    for (SInt64 t = start; t < endFrame; ++t) ring[t & kMask] = buffer[t - start];
  } else if (inputActive.load() != 0) {
    const auto start = static_cast<SInt64>(cycle->mInputTime.mSampleTime);
    // Copies only the overlap of the request and the window. For a window from 1000 to 1512 and a
    // request of 512 frames at 1400, frames 1400 to 1511 fill the first 112 samples and the rest
    // stays zero. Without overlap the loop does not run.
    const SInt64 from = std::max(firstFrame, start);
    const SInt64 to = std::min(endFrame, start + static_cast<SInt64>(frames));
    for (SInt64 t = from; t < to; ++t) buffer[t - start] = ring[t & kMask];
  }
  pthread_mutex_unlock(&ringMutex);
  return 0;
}

// Order is fixed by the plug-in interface, since the host calls by position. ClientChanged serves
// adding and removing a client, ConfigChange performing and aborting a change, and BracketIO the
// begin and end around DoIO.
AudioServerPlugInDriverInterface interface = {
    nullptr,      Query,        AddRef,       Release,     Initialize, CreateDevice, DestroyDevice, ClientChanged,
    ClientChanged, ConfigChange, ConfigChange, HasProperty, IsSettable, PropertySize, GetProperty,  SetProperty,
    Start,        Stop,         Timestamp,    WillDo,      BracketIO,  DoIO,         BracketIO,
};

}  // namespace

// Exported by name with C linkage because the host looks it up in the built bundle. Any type other
// than the audio server plug-in type gets null. The returned reference is already counted for the
// caller.
extern "C" __attribute__((visibility("default"))) void* BrennvaleMicrophoneFactory(CFAllocatorRef,
                                                                                   CFUUIDRef type_uuid) {
  if (!type_uuid || !SameUUIDBytes(CFUUIDGetUUIDBytes(type_uuid), kAudioServerPlugInTypeUUIDBytes)) return nullptr;
  references.fetch_add(1);
  return &interfacePtr;
}
