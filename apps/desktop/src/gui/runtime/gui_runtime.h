#pragma once

// The runtime part of the GUI application lives with the session runtime.
#include "runtime/gui_runtime.h"
