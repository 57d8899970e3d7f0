#pragma once

// The library's folders include this name; the macros are shared with the
// application and the test helpers so one translation unit never sees two
// definitions.
#include "thread_annotations/thread_annotations.h"
