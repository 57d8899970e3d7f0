// The library as the application loads it runs the hardware codec adapters
// over this machine's codec platform. The static libraries the tests link keep
// the built-in provider, which has none, unless a test installs its own.

#include "media/video/hardware/video_toolbox_codecs.h"
#include "media/video/hardware_video_codecs.h"

namespace sorvane {
namespace {

// Installed while the library is loaded; at unload the built-in provider comes
// back before the platform's provider goes.
ScopedHardwareVideoCodecs g_platform_video_codecs(&PlatformHardwareVideoCodecs());

}  // namespace
}  // namespace sorvane
