#pragma once

// Loads the audio server plug-in the way the audio server does (dlopen,
// the factory, QueryInterface, Initialize) and calls its entry points; the
// host interface it hands over records property-change notices.

#include <mutex>
#include <string>
#include <vector>

#include "coreaudio/audio_server_plugin.h"

namespace brennvale::testing {

class PluginHost {
 public:
  struct Notice {
    AudioObjectID object;
    UInt32 count;
    AudioObjectPropertySelector selector;
  };

  PluginHost();
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // False with `error` when the library or its factory is unusable.
  bool Load(const std::string& path, std::string* error);
  void* Factory(CFUUIDRef type) const;
  AudioServerPlugInDriverRef driver() const { return driver_; }
  const AudioServerPlugInDriverInterface& table() const { return **driver_; }
  AudioServerPlugInHostRef host() const { return &host_.table; }

  // Property reads through GetPropertyData.
  OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, void* data, UInt32 capacity,
               UInt32* size, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal, UInt32 qualifier_size = 0,
               const void* qualifier = nullptr) const;
  OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const void* data, UInt32 size) const;
  OSStatus Io(UInt32 operation, AudioObjectID stream, Float64 sample_time, float* buffer, UInt32 frames) const;

  std::vector<Notice> Notices() const;

 private:
  static OSStatus OnPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                      const AudioObjectPropertyAddress addresses[]);

  // Standard layout, so the table's address leads back to its host.
  struct Host {
    AudioServerPlugInHostInterface table;
    PluginHost* self;
  } host_{};
  void* library_ = nullptr;
  void* (*factory_)(CFAllocatorRef, CFUUIDRef) = nullptr;
  AudioServerPlugInDriverRef driver_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

}  // namespace brennvale::testing
