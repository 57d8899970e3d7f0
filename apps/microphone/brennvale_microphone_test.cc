// The plug-in through a host of our own that loads it as the audio server
// does: the factory and interface, every property with its size and error
// rules, I/O counting, the loopback on one sample-time line and its window.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/audio_server_plugin.h"
#include "coreaudio/core_foundation.h"
#include "testing/plugin_host.h"

namespace {
// While this is true, each call that reaches the replacement below fails as if the lock were held,
// whichever mutex it names. It is atomic because the lock can be tried from other threads while a
// test changes it. A test that sets it must clear it again before it relies on normal I/O.
std::atomic<bool> g_lock_busy{false};
}  // namespace

// The plug-in's real-time lock goes through here (exported to it), so a
// test can find the lock taken.
extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  using TryLock = int (*)(pthread_mutex_t*);
  // RTLD_NEXT finds the next definition after this one in the search order, which is the system's
  // own function. Calling it by name here would come straight back into this replacement. The
  // static keeps the looked-up pointer, so dlsym runs once and not on each lock attempt.
  static const auto real = reinterpret_cast<TryLock>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
  // EBUSY is what a real trylock returns for a mutex that is already held. The mutex itself is not
  // touched, so the caller does not own it and has nothing to unlock.
  if (g_lock_busy) return EBUSY;
  return real(mutex);
}

namespace brennvale {
namespace {

using testing::PluginHost;

// The tests hold the plug-in to these fixed object numbers. The device belongs to the plug-in
// object and both streams belong to the device, as the 'stdv' rows and the object lists below
// check.
constexpr AudioObjectID kPlugIn = 1, kDevice = 2, kInput = 3, kOutput = 4;
constexpr UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr UInt32 kIn = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOut = kAudioObjectPropertyScopeOutput;
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kUnknown = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kNope = kAudioHardwareIllegalOperationError;
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;
constexpr OSStatus kBadFormat = kAudioDeviceUnsupportedFormatError;
constexpr OSStatus kUnop = kAudioHardwareUnsupportedOperationError;
// A read goes with kInput and a write with kOutput. The opposite pairing is refused with kUnop, as
// OnlyTheNewest32768FramesAreReadable checks.
constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;

// The suite shares one loaded plug-in, so its start count, stream states and loopback window
// outlive a single test. TearDown puts back what the next test takes for granted, and a new test
// that changes other plug-in state has to restore that itself.
class MicrophonePluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new PluginHost();
    std::string error;
    // host_ is assigned before Load runs, so a failed load still leaves an object for
    // TearDownTestSuite to delete.
    ASSERT_TRUE(host_->Load(BV_MICROPHONE_PLUGIN, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete host_;
    // Clearing the pointer keeps a deleted host from being reached if the suite is set up again in
    // the same process.
    host_ = nullptr;
  }
  // StopIO closes one start per call and returns an error once none is open, which ends the loop.
  // With two starts left open, two calls return 0 and the third stops it. This also cleans up
  // after a test that a failed ASSERT cut short.
  void TearDown() override {
    // Every test leaves I/O stopped and both streams active.
    while (host_->table().StopIO(host_->driver(), kDevice, 0) == 0) {
    }
    UInt32 one = 1;
    // Setting a stream that is already active changes nothing and sends no notice, so this can run
    // after any test.
    host_->Set(kInput, FourCC("sact"), &one, 4);
    host_->Set(kOutput, FourCC("sact"), &one, 4);
  }

  // The selector is taken as an array of exactly five chars, four characters and the terminator,
  // so a literal of another length does not compile. EXPECT is used because ASSERT returns without
  // a value and cannot stand in a function that returns one.
  static UInt32 GetU32(AudioObjectID object, const char (&selector)[5], UInt32 scope = kGlobal) {
    // The start value is one that no expected result uses, so a reply that was never written shows
    // up as a mismatch.
    UInt32 value = 0xDEADBEEF, size = 0;
    EXPECT_EQ(host_->Get(object, FourCC(selector), &value, 4, &size, scope), 0) << selector;
    EXPECT_EQ(size, 4u) << selector;
    return value;
  }
  // Copies the reply into a std::string, then gives back the reference that came with it. The
  // count is read again after CFRelease, which works only while some other reference, such as the
  // plug-in's own, keeps the string alive.
  static std::string GetString(AudioObjectID object, const char (&selector)[5]) {
    CFStringRef value = nullptr;
    UInt32 size = 0;
    EXPECT_EQ(host_->Get(object, FourCC(selector), &value, 8, &size), 0) << selector;
    EXPECT_EQ(size, 8u) << selector;
    // Building a std::string from a null pointer is undefined, so a missing reply becomes a
    // visible text that matches no expected value.
    if (!value) return "<null>";
    const CFIndex count = CFGetRetainCount(value);
    std::string text = CFStringGetCStringPtr(value, kCFStringEncodingUTF8);
    CFRelease(value);
    EXPECT_EQ(CFGetRetainCount(value), count - 1) << "the reply was an owned reference";
    return text;
  }
  // Returns as many IDs as the reply's byte size covers. The vector holds 16 IDs, 64 bytes, so
  // capacity must not go above the default of 64. A filter is passed as a 4-byte class qualifier,
  // and without one the qualifier is null with size 0.
  static std::vector<AudioObjectID> GetIds(AudioObjectID object, const char (&selector)[5], UInt32 scope = kGlobal,
                                           const UInt32* filter = nullptr, UInt32 capacity = 64) {
    std::vector<AudioObjectID> ids(16, 0);
    UInt32 size = 0;
    EXPECT_EQ(host_->Get(object, FourCC(selector), ids.data(), capacity, &size, scope, filter ? 4 : 0, filter), 0);
    ids.resize(size / 4);
    return ids;
  }

  // Static because the suite-level set-up and tear-down that create and delete it are static
  // functions.
  static PluginHost* host_;
};

PluginHost* MicrophonePluginTest::host_ = nullptr;

// Follows the reference counts: the factory and each successful QueryInterface hand out one
// reference, which a Release here gives back. Counts are compared with each other and not with a
// fixed number, because host_ uses the same instance.
TEST_F(MicrophonePluginTest, FactoryAndInterfaces) {
  EXPECT_EQ(host_->Factory(nullptr), nullptr);
  EXPECT_EQ(host_->Factory(IUnknownUUID), nullptr) << "another type";
  void* unknown = host_->Factory(kAudioServerPlugInTypeUUID);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown, static_cast<void*>(host_->driver())) << "one static instance";
  auto& table = host_->table();
  const ULONG after_add = table.AddRef(unknown);
  EXPECT_EQ(table.Release(unknown), after_add - 1);
  table.Release(unknown);  // the factory's reference

  // A non-null start value that is never dereferenced, so the next successful query has to
  // overwrite it for the comparison to hold.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(table.QueryInterface(unknown, kIUnknownUUIDBytes, nullptr), E_POINTER);
  EXPECT_EQ(table.QueryInterface(unknown, kIUnknownUUIDBytes, &out), 0);
  EXPECT_EQ(out, unknown);
  table.Release(unknown);
  EXPECT_EQ(table.QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &out), 0);
  EXPECT_EQ(out, unknown);
  table.Release(unknown);
  // The type UUID names the plug-in type that the factory takes, not an interface. out still holds
  // the pointer from the query before, so the null check below proves that a failed query clears
  // it. No reference was handed out, so no Release follows.
  EXPECT_EQ(table.QueryInterface(unknown, kAudioServerPlugInTypeUUIDBytes, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // Only the factory leaves the shared object.
  void* library = dlopen(BV_MICROPHONE_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so null would mean
  // that the suite's host had not loaded it under this path.
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlsym(library, "BrennvaleMicrophoneFactory"), nullptr);
  // dlsym on a handle searches the library and what it depends on, so null shows that this name
  // cannot be reached through the plug-in.
  EXPECT_EQ(dlsym(library, "CFRetain"), nullptr);
  // Gives back the extra reference that dlopen took; the plug-in stays loaded for the tests that
  // follow.
  dlclose(library);
}

// Entry points that do little work must still check their object. Creating and destroying devices
// is refused outright, and the per-device calls succeed for kDevice alone.
TEST_F(MicrophonePluginTest, LifecycleEntryPoints) {
  auto& t = host_->table();
  auto d = host_->driver();
  AudioObjectID created = 0;
  EXPECT_EQ(t.CreateDevice(d, nullptr, nullptr, &created), kUnop);
  EXPECT_EQ(t.DestroyDevice(d, kDevice), kUnop);
  // 9 belongs to no object. The other wrong IDs are real objects of another kind, so a check that
  // the ID merely exists would not be enough.
  for (AudioObjectID object : {kPlugIn, kDevice, kInput, kOutput, AudioObjectID{9}}) {
    const OSStatus expected = object == kDevice ? 0 : kBadObject;
    EXPECT_EQ(t.AddDeviceClient(d, object, nullptr), expected) << object;
    EXPECT_EQ(t.RemoveDeviceClient(d, object, nullptr), expected) << object;
    EXPECT_EQ(t.PerformDeviceConfigurationChange(d, object, 0, nullptr), expected) << object;
    EXPECT_EQ(t.AbortDeviceConfigurationChange(d, object, 0, nullptr), expected) << object;
    EXPECT_EQ(t.BeginIOOperation(d, object, 0, kRead, 512, nullptr), expected) << object;
    EXPECT_EQ(t.EndIOOperation(d, object, 0, kRead, 512, nullptr), expected) << object;
  }
  // The plug-in offers to do just the two operations that DoIOOperation carries out. The other two
  // still return 0, with will_do set to 0, because declining an operation is not an error.
  struct Row {
    UInt32 operation;
    Boolean will_do;
  } rows[] = {{kRead, 1}, {kWrite, 1}, {FourCC("mixo"), 0}, {FourCC("thrd"), 0}};
  for (const Row& row : rows) {
    // 9 is neither true nor false, so an output that the call leaves unwritten fails the
    // comparison.
    Boolean will_do = 9, in_place = 9;
    EXPECT_EQ(t.WillDoIOOperation(d, kDevice, 0, row.operation, &will_do, &in_place), 0);
    EXPECT_EQ(will_do, row.will_do);
    EXPECT_EQ(in_place, 1);
    // Reset so that the answers from the good call above cannot pass for answers to this one.
    will_do = in_place = 9;
    EXPECT_EQ(t.WillDoIOOperation(d, kInput, 0, row.operation, &will_do, &in_place), kBadObject);
    EXPECT_EQ(will_do, row.will_do) << "written before the object check";
  }
}

TEST_F(MicrophonePluginTest, PropertyValues) {
  // These are the values at rest: 'goin' 0 and 'sact' 1 hold because TearDown stops I/O and
  // activates both streams. The 'stdv' rows climb from stream to device to plug-in and end at 0.
  // 'dflt' depends on the scope and is 1 for input alone. 'ring' is the 512-frame period that
  // ZeroTimeStampAdvancesInPeriods relies on.
  struct U32Row {
    AudioObjectID object;
    const char* selector;
    UInt32 scope;
    UInt32 expected;
  } rows[] = {
      {kPlugIn, "bcls", kGlobal, FourCC("aobj")}, {kDevice, "bcls", kGlobal, FourCC("aobj")},
      {kPlugIn, "clas", kGlobal, FourCC("aplg")}, {kDevice, "clas", kGlobal, FourCC("adev")},
      {kInput, "clas", kGlobal, FourCC("astr")},  {kOutput, "clas", kGlobal, FourCC("astr")},
      {kPlugIn, "stdv", kGlobal, 0},              {kDevice, "stdv", kGlobal, kPlugIn},
      {kInput, "stdv", kGlobal, kDevice},         {kOutput, "stdv", kGlobal, kDevice},
      {kPlugIn, "uidb", kGlobal, 0},              {kPlugIn, "uidc", kGlobal, 0},
      {kDevice, "clkd", kGlobal, 0},              {kDevice, "dflt", kIn, 1},
      {kDevice, "dflt", kOut, 0},                 {kDevice, "dflt", kGlobal, 0},
      {kDevice, "goin", kGlobal, 0},              {kDevice, "hidn", kGlobal, 0},
      {kDevice, "livn", kGlobal, 1},              {kDevice, "ltnc", kGlobal, 0},
      {kDevice, "ring", kGlobal, 512},            {kDevice, "saft", kGlobal, 0},
      {kDevice, "sflt", kGlobal, 0},              {kDevice, "tran", kGlobal, FourCC("virt")},
      {kInput, "ltnc", kGlobal, 0},               {kInput, "sact", kGlobal, 1},
      {kOutput, "sact", kGlobal, 1},              {kInput, "schn", kGlobal, 1},
      {kInput, "sdir", kGlobal, 1},               {kOutput, "sdir", kGlobal, 0},
      {kInput, "term", kGlobal, FourCC("micr")},  {kOutput, "term", kGlobal, FourCC("line")},
  };
  for (const U32Row& row : rows) {
    char selector[5];
    // GetU32 takes a reference to a five-char array and the table holds plain pointers, so four
    // characters and the terminator are copied into a real array first.
    std::memcpy(selector, row.selector, 5);
    EXPECT_EQ(GetU32(row.object, selector, row.scope), row.expected) << row.object << " " << row.selector;
  }

  struct StringRow {
    AudioObjectID object;
    const char* selector;
    const char* expected;
  } strings[] = {
      {kPlugIn, "lmak", "Brennvale"},
      {kOutput, "lmak", "Brennvale"},
      {kDevice, "lnam", "Brennvale Microphone"},
      {kInput, "lnam", "Brennvale Microphone"},
      {kPlugIn, "piid", "net.brennvale.microphone.driver"},
      {kPlugIn, "rsrc", ""},
      {kDevice, "muid", "net.brennvale.microphone.model"},
      {kDevice, "uid ", "net.brennvale.microphone.device"},
  };
  for (const StringRow& row : strings) {
    char selector[5];
    std::memcpy(selector, row.selector, 5);
    EXPECT_EQ(GetString(row.object, selector), row.expected) << row.object << " " << row.selector;
  }
  EXPECT_EQ(std::strlen("Brennvale Microphone"), 20u);

  Float64 rate = 0;
  UInt32 size = 0;
  EXPECT_EQ(host_->Get(kDevice, FourCC("nsrt"), &rate, 8, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(rate, 48000.0);
  // Two Float64 values make 16 bytes. Equal ends mean that 48 kHz is the one rate on offer, which
  // is why SettingProperties sees 44.1 kHz refused.
  AudioValueRange range{};
  EXPECT_EQ(host_->Get(kDevice, FourCC("nsr#"), &range, 16, &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(range.mMinimum, 48000.0);
  EXPECT_EQ(range.mMaximum, 48000.0);
  for (AudioObjectID stream : {kInput, kOutput}) {
    for (const char* selector : {"pft ", "sfmt"}) {
      AudioStreamBasicDescription format{};
      // FourCC wants an array of five chars. The cast is valid because each literal in the list is
      // exactly four characters and a terminator; a shorter one would be read past its end. The 40
      // bytes are one Float64 and eight UInt32 fields.
      EXPECT_EQ(host_->Get(stream, FourCC(*reinterpret_cast<const char(*)[5]>(selector)), &format, 40, &size), 0);
      EXPECT_EQ(size, 40u);
      EXPECT_EQ(format.mSampleRate, 48000.0);
      EXPECT_EQ(format.mFormatID, FourCC("lpcm"));
      EXPECT_EQ(format.mFormatFlags, 9u);
      // The sizes have to agree with each other: 32 bits in one channel make 4 bytes per frame,
      // and one frame per packet makes 4 bytes per packet.
      EXPECT_EQ(format.mBytesPerPacket, 4u);
      EXPECT_EQ(format.mFramesPerPacket, 1u);
      EXPECT_EQ(format.mBytesPerFrame, 4u);
      EXPECT_EQ(format.mChannelsPerFrame, 1u);
      EXPECT_EQ(format.mBitsPerChannel, 32u);
    }
    for (const char* selector : {"pfta", "sfma"}) {
      AudioStreamRangedDescription ranged{};
      EXPECT_EQ(host_->Get(stream, FourCC(*reinterpret_cast<const char(*)[5]>(selector)), &ranged, 56, &size), 0);
      // 40 bytes of format followed by the 16 bytes of its rate range.
      EXPECT_EQ(size, 56u);
      EXPECT_EQ(ranged.mFormat.mFormatID, FourCC("lpcm"));
      EXPECT_EQ(ranged.mSampleRateRange.mMinimum, 48000.0);
      EXPECT_EQ(ranged.mSampleRateRange.mMaximum, 48000.0);
    }
  }
  for (const char* empty : {"box#", "clk#"}) {
    // An empty list is a success with size 0, not an unknown property.
    UInt32 value = 7;
    EXPECT_EQ(host_->Get(kPlugIn, FourCC(*reinterpret_cast<const char(*)[5]>(empty)), &value, 4, &size), 0);
    EXPECT_EQ(size, 0u) << empty;
  }
  // rate is just a spare 8-byte buffer here; nothing is read from it afterwards.
  EXPECT_EQ(host_->Get(kDevice, FourCC("ctrl"), &rate, 8, &size), 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(MicrophonePluginTest, ObjectLists) {
  // Held in variables because GetIds takes the filter by address.
  const UInt32 adev = FourCC("adev"), astr = FourCC("astr"), aobj = FourCC("aobj"), aplg = FourCC("aplg");
  using Ids = std::vector<AudioObjectID>;
  // Braces build a list that holds the ID; parentheses would build a vector of that length. The
  // two-ID lists below stand in extra parentheses because the macro would otherwise split its
  // arguments at their comma.
  EXPECT_EQ(GetIds(kPlugIn, "ownd"), Ids{kDevice});
  EXPECT_EQ(GetIds(kPlugIn, "ownd", kGlobal, &adev), Ids{kDevice});
  EXPECT_EQ(GetIds(kPlugIn, "ownd", kGlobal, &astr), Ids{});
  EXPECT_EQ(GetIds(kPlugIn, "dev#"), Ids{kDevice});
  EXPECT_EQ(GetIds(kPlugIn, "dev#", kGlobal, &astr), Ids{kDevice}) << "only 'ownd' takes a class qualifier";
  EXPECT_EQ(GetIds(kDevice, "ownd"), (Ids{kInput, kOutput}));
  EXPECT_EQ(GetIds(kDevice, "ownd", kGlobal, &astr), (Ids{kInput, kOutput}));
  // The filter accepts a base class as well: both streams report the class 'astr', yet 'aobj'
  // selects them too.
  EXPECT_EQ(GetIds(kDevice, "ownd", kGlobal, &aobj), (Ids{kInput, kOutput}));
  EXPECT_EQ(GetIds(kDevice, "ownd", kGlobal, &adev), Ids{});
  EXPECT_EQ(GetIds(kDevice, "ownd", kGlobal, &aplg), Ids{});
  EXPECT_EQ(GetIds(kDevice, "stm#", kIn), Ids{kInput});
  EXPECT_EQ(GetIds(kDevice, "stm#", kOut), Ids{kOutput});
  EXPECT_EQ(GetIds(kDevice, "stm#", kGlobal), (Ids{kInput, kOutput}));
  EXPECT_EQ(GetIds(kInput, "ownd"), Ids{});
  // Five bytes hold one 4-byte ID and a remainder, so the reply has size 4. Three bytes hold none
  // and give size 0. Both calls succeed, unlike a property with a single value, where a short
  // buffer is kBadSize.
  EXPECT_EQ(GetIds(kDevice, "stm#", kGlobal, nullptr, 5), Ids{kInput}) << "a short buffer gets what fits";
  EXPECT_EQ(GetIds(kDevice, "stm#", kGlobal, nullptr, 3), Ids{});
  const AudioObjectPropertyAddress streams{FourCC("stm#"), kGlobal, 0};
  UInt32 size = 0;
  EXPECT_EQ(host_->table().GetPropertyDataSize(host_->driver(), kDevice, 0, &streams, 0, nullptr, &size), 0);
  // The size query reports the whole list, two IDs of 4 bytes.
  EXPECT_EQ(size, 8u);
}

TEST_F(MicrophonePluginTest, SizeAndErrorRules) {
  auto& t = host_->table();
  auto d = host_->driver();
  const AudioObjectPropertyAddress name{FourCC("lnam"), kGlobal, 0};
  const AudioObjectPropertyAddress rate{FourCC("nsrt"), kGlobal, 0};
  UInt32 size = 0;
  // The rows show the order of the checks: an unknown object fails first even with a known
  // selector, then a selector that the object does not have, and last a buffer that is too small.
  // The size column is compared only in the kBadSize rows, where it is the size the caller should
  // have offered.
  struct Row {
    AudioObjectID object;
    UInt32 selector;
    UInt32 capacity;
    OSStatus status;
    UInt32 size;
  } rows[] = {
      {0, FourCC("lnam"), 8, kBadObject, 0},       {5, FourCC("lnam"), 8, kBadObject, 0},
      {kDevice, FourCC("dev#"), 8, kUnknown, 0},   {kPlugIn, FourCC("stm#"), 8, kUnknown, 0},
      {kInput, FourCC("nsrt"), 8, kUnknown, 0},    {kPlugIn, FourCC("uid "), 8, kUnknown, 0},
      {kDevice, FourCC("piid"), 8, kUnknown, 0},   {kOutput, FourCC("goin"), 8, kUnknown, 0},
      {kDevice, FourCC("nsrt"), 4, kBadSize, 8},   {kDevice, FourCC("lnam"), 4, kBadSize, 8},
      {kInput, FourCC("sfmt"), 39, kBadSize, 40},  {kInput, FourCC("sfma"), 40, kBadSize, 56},
      {kDevice, FourCC("nsr#"), 15, kBadSize, 16}, {kDevice, FourCC("ring"), 3, kBadSize, 4},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> buffer(64);
    // A value that no row expects, so a size that was never stored cannot pass the check below.
    size = 12345;
    EXPECT_EQ(host_->Get(row.object, row.selector, buffer.data(), row.capacity, &size), row.status)
        << row.object << " " << std::string(reinterpret_cast<const char*>(&row.selector), 4);
    if (row.status == kBadSize) { EXPECT_EQ(size, row.size) << "size stored before the capacity check"; }
  }
  // Size queries, and the two exceptions.
  EXPECT_EQ(t.GetPropertyDataSize(d, kDevice, 0, &name, 0, nullptr, &size), 0);
  // A string property is returned as a CFStringRef, an 8-byte pointer, whatever the length of the
  // text.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(t.GetPropertyDataSize(d, kDevice, 0, nullptr, 0, nullptr, &size), kNope);
  EXPECT_EQ(t.GetPropertyDataSize(d, kDevice, 0, &name, 0, nullptr, nullptr), kNope);
  // size doubles as a spare data pointer in these calls, which are refused with kNope for the
  // argument that is null.
  EXPECT_EQ(t.GetPropertyData(d, kDevice, 0, nullptr, 0, nullptr, 8, &size, &size), kNope);
  EXPECT_EQ(t.GetPropertyData(d, kDevice, 0, &name, 0, nullptr, 8, nullptr, &size), kNope);
  EXPECT_EQ(t.GetPropertyData(d, kDevice, 0, &name, 0, nullptr, 8, &size, nullptr), kNope);
  // A null buffer is accepted when the capacity is 0, while the call just above offers 8 bytes and
  // is refused.
  EXPECT_EQ(t.GetPropertyData(d, kDevice, 0, &name, 0, nullptr, 0, &size, nullptr), 0) << "a size query";
  EXPECT_EQ(size, 8u);

  // 'akin' departs from the capacity rule: a 2-byte buffer gives success with size 0 where other
  // single values give kBadSize. With room for 4 bytes the device answers with its own ID.
  UInt32 value = 9;
  EXPECT_EQ(host_->Get(kDevice, FourCC("akin"), &value, 2, &size), 0) << "'akin' short buffer";
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(host_->Get(kDevice, FourCC("akin"), &value, 4, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, kDevice);

  // uid is the text that the device returns for 'uid ', so it is found. other is a well-formed
  // string, the device's model UID, that matches no device UID.
  CFStringRef uid = CFStringCreateWithCString(nullptr, "net.brennvale.microphone.device", kCFStringEncodingUTF8);
  CFStringRef other = CFStringCreateWithCString(nullptr, "net.brennvale.microphone.model", kCFStringEncodingUTF8);
  const AudioObjectPropertyAddress uidd{FourCC("uidd"), kGlobal, 0};
  // The same 3-byte qualifier would be the wrong size for a data request, which needs 8 bytes.
  EXPECT_EQ(t.GetPropertyDataSize(d, kPlugIn, 0, &uidd, 3, "abc", &size), 0);
  EXPECT_EQ(size, 4u) << "a size query takes any qualifier";
  value = 9;
  // The qualifier is the address of a CFStringRef, so its size must be 8 and the address must not
  // be null. Each of these two calls breaks one of those conditions.
  EXPECT_EQ(host_->Get(kPlugIn, FourCC("uidd"), &value, 4, &size, kGlobal, 4, &uid), kBadSize);
  EXPECT_EQ(host_->Get(kPlugIn, FourCC("uidd"), &value, 4, &size, kGlobal, 8, nullptr), kBadSize);
  EXPECT_EQ(host_->Get(kPlugIn, FourCC("uidd"), &value, 4, &size, kGlobal, 8, &uid), 0);
  EXPECT_EQ(value, kDevice);
  // A UID that matches nothing is a successful lookup whose answer is object 0. value still held
  // kDevice from the call before, so the 0 was written by this one.
  EXPECT_EQ(host_->Get(kPlugIn, FourCC("uidd"), &value, 4, &size, kGlobal, 8, &other), 0);
  EXPECT_EQ(value, 0u);
  CFStringRef null_string = nullptr;
  // The qualifier itself is valid here and the string inside it is null, so this counts as no
  // match and not as a bad qualifier.
  EXPECT_EQ(host_->Get(kPlugIn, FourCC("uidd"), &value, 4, &size, kGlobal, 8, &null_string), 0);
  EXPECT_EQ(value, 0u);
  CFRelease(uid);
  CFRelease(other);

  // HasProperty and IsPropertySettable.
  EXPECT_TRUE(t.HasProperty(d, kDevice, 0, &name));
  EXPECT_TRUE(t.HasProperty(d, kDevice, 0, &rate));
  EXPECT_FALSE(t.HasProperty(d, kInput, 0, &rate));
  EXPECT_FALSE(t.HasProperty(d, kDevice, 0, nullptr));
  EXPECT_FALSE(t.HasProperty(d, 7, 0, &name));
  // Three outcomes: known and settable, known but read-only, and unknown. In the last case
  // settable stays at the 9 set before the call, because the plug-in leaves the output alone when
  // it returns kUnknown.
  struct Settable {
    AudioObjectID object;
    UInt32 selector;
    OSStatus status;
    Boolean settable;
  } settable[] = {{kDevice, FourCC("nsrt"), 0, 1},       {kInput, FourCC("pft "), 0, 1},
                  {kOutput, FourCC("sfmt"), 0, 1},       {kOutput, FourCC("sact"), 0, 1},
                  {kDevice, FourCC("lnam"), 0, 0},       {kInput, FourCC("sdir"), 0, 0},
                  {kInput, FourCC("nsrt"), kUnknown, 9}, {kDevice, FourCC("sact"), kUnknown, 9}};
  for (const Settable& row : settable) {
    Boolean out = 9;
    const AudioObjectPropertyAddress address{row.selector, kGlobal, 0};
    EXPECT_EQ(t.IsPropertySettable(d, row.object, 0, &address, &out), row.status);
    EXPECT_EQ(out, row.settable);
  }
  Boolean out = 0;
  // A null argument gives kUnknown here, where the data and size calls above answer kNope.
  EXPECT_EQ(t.IsPropertySettable(d, kDevice, 0, nullptr, &out), kUnknown);
  EXPECT_EQ(t.IsPropertySettable(d, kDevice, 0, &name, nullptr), kUnknown);
}

TEST_F(MicrophonePluginTest, SettingProperties) {
  const Float64 r48 = 48000.0, r44 = 44100.0;
  AudioStreamBasicDescription format{};
  UInt32 size = 0;
  // ASSERT, because the rows below use this reply as the format that must be accepted.
  ASSERT_EQ(host_->Get(kInput, FourCC("pft "), &format, 40, &size), 0);
  AudioStreamBasicDescription reserved = format;
  // The plug-in accepts this copy, so mReserved takes no part in the format comparison, whereas a
  // changed channel count is refused.
  reserved.mReserved = 77;
  AudioStreamBasicDescription stereo = format;
  stereo.mChannelsPerFrame = 2;
  const UInt32 zero = 0, one = 1, five = 5;
  // Setting has its own error rules. An unknown object gives kUnknown, not the kBadObject that
  // reading gives. A known read-only property gives kNope, and so does null data for a settable
  // one. A wrong size is kBadSize, and a value of the right size that is not supported is
  // kBadFormat.
  struct Row {
    AudioObjectID object;
    UInt32 selector;
    const void* data;
    UInt32 size;
    OSStatus status;
  } rows[] = {
      {kDevice, FourCC("nsrt"), &r48, 8, 0},          {kDevice, FourCC("nsrt"), &r44, 8, kBadFormat},
      {kDevice, FourCC("nsrt"), &r48, 4, kBadSize},   {kDevice, FourCC("nsrt"), nullptr, 8, kNope},
      {kInput, FourCC("pft "), &format, 40, 0},       {kOutput, FourCC("sfmt"), &reserved, 40, 0},
      {kInput, FourCC("sfmt"), &stereo, 40, kBadFormat}, {kInput, FourCC("pft "), &format, 36, kBadSize},
      {kDevice, FourCC("lnam"), &one, 4, kNope},      {kDevice, FourCC("sact"), &one, 4, kUnknown},
      {kInput, FourCC("nsrt"), &r48, 8, kUnknown},    {9, FourCC("nsrt"), &r48, 8, kUnknown},
      {kOutput, FourCC("sact"), &one, 2, kBadSize},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(host_->Set(row.object, row.selector, row.data, row.size), row.status)
        << row.object << " " << std::string(reinterpret_cast<const char*>(&row.selector), 4);
  }
  // This covers the accepted rows too: setting the rate or format that is already in force
  // succeeds without a notice.
  EXPECT_TRUE(host_->Notices().empty()) << "nothing above changed";
  EXPECT_EQ(host_->table().SetPropertyData(host_->driver(), kDevice, 0, nullptr, 0, nullptr, 8, &r48), kUnknown);

  // 'sact' changes are notified once per change, with the caller's address.
  EXPECT_EQ(host_->Set(kOutput, FourCC("sact"), &zero, 4), 0);
  EXPECT_EQ(GetU32(kOutput, "sact"), 0u);
  EXPECT_EQ(host_->Set(kOutput, FourCC("sact"), &zero, 4), 0);
  EXPECT_EQ(host_->Set(kInput, FourCC("sact"), &five, 4), 0) << "already active";
  EXPECT_EQ(host_->Set(kOutput, FourCC("sact"), &five, 4), 0);
  // Any non-zero value means active and reads back as 1, not as the 5 that was set.
  EXPECT_EQ(GetU32(kOutput, "sact"), 1u);
  // Four sets succeeded but two changed something: the output going inactive and then active
  // again. Repeating 0 on the inactive output and setting the active input sent nothing.
  const auto notices = host_->Notices();
  ASSERT_EQ(notices.size(), 2u);
  for (const auto& n : notices) {
    EXPECT_EQ(n.object, kOutput);
    EXPECT_EQ(n.count, 1u);
    EXPECT_EQ(n.selector, FourCC("sact"));
  }
}

// Starts are counted, not kept as a flag, so 'goin' stays 1 until as many stops as starts have
// arrived. A stop with no start open is an error and must not take the count below zero, since a
// later start would then be lost.
TEST_F(MicrophonePluginTest, StartAndStopCount) {
  auto& t = host_->table();
  auto d = host_->driver();
  EXPECT_EQ(t.StopIO(d, kDevice, 0), kNope) << "not running";
  EXPECT_EQ(t.StartIO(d, kInput, 0), kBadObject);
  EXPECT_EQ(t.StopIO(d, kPlugIn, 0), kBadObject);
  EXPECT_EQ(GetU32(kDevice, "goin"), 0u);
  EXPECT_EQ(t.StartIO(d, kDevice, 0), 0);
  EXPECT_EQ(t.StartIO(d, kDevice, 1), 0);
  EXPECT_EQ(GetU32(kDevice, "goin"), 1u);
  EXPECT_EQ(t.StopIO(d, kDevice, 0), 0);
  EXPECT_EQ(GetU32(kDevice, "goin"), 1u) << "one start still open";
  EXPECT_EQ(t.StopIO(d, kDevice, 1), 0);
  EXPECT_EQ(GetU32(kDevice, "goin"), 0u);
  EXPECT_EQ(t.StopIO(d, kDevice, 0), kNope) << "a second StopIO after the last one";
}

// Neighbouring frames differ by 1, so data shifted by a single frame fails the comparison. The
// values used here are whole numbers far below 2^24, which float holds exactly, so they can be
// compared for equality.
std::vector<float> Ramp(size_t frames, float base) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = base + static_cast<float>(i);
  return out;
}

TEST_F(MicrophonePluginTest, LoopbackIsSampleExactOnOneTimeLine) {
  auto& t = host_->table();
  // Filled with a non-zero value so that the silence has to come from the call. The refills before
  // later reads serve the same purpose.
  std::vector<float> in(512, 1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "not running: silence";
  ASSERT_EQ(t.StartIO(host_->driver(), kDevice, 0), 0);
  in.assign(512, 1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 1000, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "nothing written yet";

  // Two contiguous writes, read back across their border at an offset.
  auto first = Ramp(512, 0), second = Ramp(512, 512);
  // The first write covers sample times 10000 to 10511 and the second starts at 10512, exactly
  // where it ended. That makes them one window of 1,024 frames, ending before 11024.
  ASSERT_EQ(host_->Io(kWrite, kOutput, 10000, first.data(), 512), 0);
  ASSERT_EQ(host_->Io(kWrite, kOutput, 10512, second.data(), 512), 0);
  in.assign(512, -1.0f);
  // This read covers 10256 to 10767: 256 frames from the first write, then 256 from the second.
  // The ramp runs on across the border, so in[0] is 256 and in[511] is 767.
  ASSERT_EQ(host_->Io(kRead, kInput, 10256, in.data(), 512), 0);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(in[i], 256.0f + i) << i;
  // Partly before the window and partly after its end: zeros outside.
  in.assign(512, -1.0f);
  // The window starts at 10000, which is 200 frames into this read. in[199] is silence, in[200] is
  // ramp value 0 and in[201] is 1.
  ASSERT_EQ(host_->Io(kRead, kInput, 9800, in.data(), 512), 0);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(in[i], i < 200 ? 0.0f : float(i - 200)) << i;
  in.assign(512, -1.0f);
  // 124 frames are left between 10900 and the window's end at 11024. in[0] is ramp value 900,
  // in[123] is 1023 and the rest is silence.
  ASSERT_EQ(host_->Io(kRead, kInput, 10900, in.data(), 512), 0);
  for (size_t i = 0; i < 512; ++i) ASSERT_EQ(in[i], i < 124 ? float(900 + i) : 0.0f) << i;

  // A jump in sample time discards the older frames.
  auto jumped = Ramp(512, 5000);
  // The window ended at 11024, so a write at 20000 does not continue it, and the window starts
  // again with these 512 frames.
  ASSERT_EQ(host_->Io(kWrite, kOutput, 20000, jumped.data(), 512), 0);
  in.assign(512, -1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 10000, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f));
  ASSERT_EQ(host_->Io(kRead, kInput, 20000, in.data(), 512), 0);
  EXPECT_EQ(in, jumped);

  // StopIO empties the window; a new start reads silence.
  ASSERT_EQ(t.StopIO(host_->driver(), kDevice, 0), 0);
  ASSERT_EQ(t.StartIO(host_->driver(), kDevice, 0), 0);
  // The same read returned the jumped ramp before the stop, and in still holds it, so the zeros
  // show both that the window was emptied and that the buffer was overwritten.
  ASSERT_EQ(host_->Io(kRead, kInput, 20000, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f));
}

TEST_F(MicrophonePluginTest, OnlyTheNewest32768FramesAreReadable) {
  ASSERT_EQ(host_->table().StartIO(host_->driver(), kDevice, 0), 0);
  // 32,768 frames is both the largest block accepted in one call and the length of the readable
  // window; too_big is one frame over.
  std::vector<float> big(32768), too_big(32769);
  EXPECT_EQ(host_->Io(kWrite, kOutput, 0, big.data(), 32768), 0) << "exactly 32768 frames";
  EXPECT_EQ(host_->Io(kWrite, kOutput, 0, too_big.data(), 32769), kBadSize);
  EXPECT_EQ(host_->Io(kRead, kInput, 0, too_big.data(), 32769), kBadSize);
  EXPECT_EQ(host_->Io(kRead, kInput, 0, nullptr, 512), kBadSize);
  // The calls below go straight to DoIOOperation to reach argument mixes that the tests do not get
  // through Io. A zeroed cycle is enough, since they are refused; the first passes null instead
  // and gets kBadSize.
  AudioServerPlugInIOCycleInfo cycle{};
  EXPECT_EQ(host_->table().DoIOOperation(host_->driver(), kDevice, kInput, 0, kRead, 512, nullptr, big.data(),
                                         nullptr),
            kBadSize);
  EXPECT_EQ(host_->table().DoIOOperation(host_->driver(), kDevice, kOutput, 0, kRead, 512, &cycle, big.data(),
                                         nullptr),
            kUnop);
  EXPECT_EQ(host_->table().DoIOOperation(host_->driver(), kDevice, kInput, 0, kWrite, 512, &cycle, big.data(),
                                         nullptr),
            kUnop);
  EXPECT_EQ(host_->table().DoIOOperation(host_->driver(), kDevice, kInput, 0, FourCC("mixo"), 512, &cycle,
                                         big.data(), nullptr),
            kUnop);
  // Here the device argument is a stream. The operation and stream match, so the device ID alone
  // causes the refusal.
  EXPECT_EQ(host_->table().DoIOOperation(host_->driver(), kInput, kInput, 0, kRead, 512, &cycle, big.data(), nullptr),
            kBadObject);

  // 40,000 contiguous frames in 500-frame cycles: the first 7,232 are gone.
  constexpr int kTotal = 40000;
  for (int start = 0; start < kTotal; start += 500) {
    // The base equals the start time, so a frame's value is its own sample time. That makes the
    // expected values below easy to derive.
    auto block = Ramp(500, static_cast<float>(start));
    ASSERT_EQ(host_->Io(kWrite, kOutput, start, block.data(), 500), 0);
  }
  std::vector<float> in(32768, -1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 32768), 0);
  // After 80 writes the window covers 40000 - 32768 = 7232 up to 39999. Frames 0 to 7231 therefore
  // read as silence, while 7232 to 32767 still hold their own numbers.
  for (int i = 0; i < 32768; ++i) ASSERT_EQ(in[i], i < kTotal - 32768 ? 0.0f : float(i)) << i;
  in.assign(32768, -1.0f);
  // Starts at the oldest readable frame, so the whole window comes back in one read with no
  // silence in it.
  ASSERT_EQ(host_->Io(kRead, kInput, kTotal - 32768, in.data(), 32768), 0);
  for (int i = 0; i < 32768; ++i) ASSERT_EQ(in[i], float(kTotal - 32768 + i)) << i;
}

TEST_F(MicrophonePluginTest, InactiveStreamsAndABusyLockGiveSilence) {
  ASSERT_EQ(host_->table().StartIO(host_->driver(), kDevice, 0), 0);
  // The ramp starts at 1, so none of its frames can be mistaken for silence.
  auto block = Ramp(512, 1);
  ASSERT_EQ(host_->Io(kWrite, kOutput, 0, block.data(), 512), 0);
  std::vector<float> in(512, -1.0f);

  // Only EXPECT is used until the flag is cleared. A failing ASSERT would leave the test with the
  // flag still set, and later tests would read silence.
  g_lock_busy = true;
  EXPECT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0) << "a busy lock is no error";
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "silence, not a wait";
  auto dropped = Ramp(512, 9000);
  // This write would continue the window, which ends at 512. It returns 0 although its frames are
  // dropped, so the result code does not tell the caller that data was lost.
  EXPECT_EQ(host_->Io(kWrite, kOutput, 512, dropped.data(), 512), 0);
  g_lock_busy = false;
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0);
  EXPECT_EQ(in, block) << "the lock is free again";
  // Had the busy cycle's write landed, a write at 1024 would continue it.
  ASSERT_EQ(host_->Io(kWrite, kOutput, 1024, block.data(), 512), 0);
  // With the write at 512 dropped, the one at 1024 does not join the window's end and replaces its
  // contents, so time 0 reads as silence. Had the dropped write landed, the window would run from
  // 0 to 1535 and this read would return block.
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "the write during the busy cycle was dropped";

  const UInt32 zero = 0, one = 1;
  ASSERT_EQ(host_->Set(kInput, FourCC("sact"), &zero, 4), 0);
  in.assign(512, -1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "inactive input";
  ASSERT_EQ(host_->Set(kInput, FourCC("sact"), &one, 4), 0);

  // The test leaves the output inactive; TearDown activates it again.
  ASSERT_EQ(host_->Set(kOutput, FourCC("sact"), &zero, 4), 0);
  // Writing to an inactive output is no error, just as reading from an inactive input is none.
  EXPECT_EQ(host_->Io(kWrite, kOutput, 512, block.data(), 512), 0);
  in.assign(512, -1.0f);
  ASSERT_EQ(host_->Io(kRead, kInput, 0, in.data(), 512), 0);
  EXPECT_EQ(in, std::vector<float>(512, 0.0f)) << "an inactive output collapses the window";
}

// The device gives time stamps without a StartIO, so the test starts none. It takes one stamp,
// waits for the next period and checks that sample time and host time moved by matching amounts.
TEST_F(MicrophonePluginTest, ZeroTimeStampAdvancesInPeriods) {
  auto& t = host_->table();
  Float64 sample = -1;
  UInt64 host_time = 0, seed = 0;
  EXPECT_EQ(t.GetZeroTimeStamp(host_->driver(), kInput, 0, &sample, &host_time, &seed), kBadObject);
  ASSERT_EQ(t.GetZeroTimeStamp(host_->driver(), kDevice, 0, &sample, &host_time, &seed), 0);
  EXPECT_EQ(seed, 1u);
  // Stamps fall on whole periods, so the sample time is a multiple of the 512 frames that 'ring'
  // reports.
  EXPECT_EQ(std::fmod(sample, 512.0), 0.0);
  const Float64 first = sample;
  const UInt64 first_host = host_time;
  // 512 frames at 48 kHz are 10.67 ms of host time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls until the stamp moves on to a later period. The deadline makes a clock that stands still
  // fail the check below instead of hanging the test, and steady_clock is not moved by changes to
  // the system time.
  while (sample == first && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(t.GetZeroTimeStamp(host_->driver(), kDevice, 0, &sample, &host_time, &seed), 0);
  }
  EXPECT_EQ(std::fmod(sample, 512.0), 0.0);
  EXPECT_GT(sample, first);
  // Takes one host tick as one nanosecond, which gives about 20,833.33 ticks per frame.
  const double ticks_per_frame = 1e9 / 48000.0;
  // One period of 512 frames is about 10,666,666.67 ticks. Host times are whole numbers, so each
  // stamp may be rounded, and the tolerance of 2 ticks leaves room for that. The host times are
  // subtracted as integers first, so no precision is lost on large values.
  EXPECT_NEAR(static_cast<double>(host_time - first_host), (sample - first) * ticks_per_frame, 2.0);
}

}  // namespace
}  // namespace brennvale
