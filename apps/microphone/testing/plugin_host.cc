#include "testing/plugin_host.h"

#include <dlfcn.h>

#include <cstddef>

namespace brennvale::testing {

namespace {

struct HostLayout {
  AudioServerPlugInHostInterface table;
  PluginHost* self;
};

PluginHost* HostOf(AudioServerPlugInHostRef host) { return reinterpret_cast<const HostLayout*>(host)->self; }

}  // namespace

PluginHost::PluginHost() {
  host_.table.PropertiesChanged = OnPropertiesChanged;
  host_.self = this;
}

PluginHost::~PluginHost() {
  if (driver_) table().Release(driver_);
  // Left loaded: the audio server never unloads a plug-in either.
}

bool PluginHost::Load(const std::string& path, std::string* error) {
  library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library_) {
    if (error) *error = dlerror();
    return false;
  }
  factory_ = reinterpret_cast<void* (*)(CFAllocatorRef, CFUUIDRef)>(dlsym(library_, "BrennvaleMicrophoneFactory"));
  if (!factory_) {
    if (error) *error = "no BrennvaleMicrophoneFactory";
    return false;
  }
  void* unknown = factory_(nullptr, kAudioServerPlugInTypeUUID);
  if (!unknown) {
    if (error) *error = "the factory refused the plug-in type";
    return false;
  }
  auto* iunknown = static_cast<AudioServerPlugInDriverInterface**>(unknown);
  void* driver = nullptr;
  if ((*iunknown)->QueryInterface(unknown, kAudioServerPlugInDriverInterfaceUUIDBytes, &driver) != 0 || !driver) {
    if (error) *error = "no driver interface";
    return false;
  }
  (*iunknown)->Release(unknown);
  driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
  if (table().Initialize(driver_, &host_.table) != 0) {
    if (error) *error = "Initialize failed";
    return false;
  }
  return true;
}

void* PluginHost::Factory(CFUUIDRef type) const { return factory_(nullptr, type); }

OSStatus PluginHost::Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data, UInt32 capacity,
                         UInt32* size, AudioObjectPropertyScope scope, UInt32 qualifier_size,
                         const void* qualifier) const {
  const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
  return table().GetPropertyData(driver_, object, 0, &address, qualifier_size, qualifier, capacity, size, data);
}

OSStatus PluginHost::Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                         UInt32 size) const {
  const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
  return table().SetPropertyData(driver_, object, 0, &address, 0, nullptr, size, data);
}

OSStatus PluginHost::Io(UInt32 operation, AudioObjectID stream, Float64 sample_time, float* buffer,
                        UInt32 frames) const {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mInputTime.mSampleTime = sample_time;
  cycle.mOutputTime.mSampleTime = sample_time;
  cycle.mNominalIOBufferFrameSize = frames;
  return table().DoIOOperation(driver_, 2, stream, 0, operation, frames, &cycle, buffer, nullptr);
}

std::vector<PluginHost::Notice> PluginHost::Notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

OSStatus PluginHost::OnPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                         const AudioObjectPropertyAddress addresses[]) {
  PluginHost* self = HostOf(host);
  std::lock_guard lock(self->mutex_);
  self->notices_.push_back({object, count, count > 0 ? addresses[0].mSelector : 0});
  return 0;
}

}  // namespace brennvale::testing
