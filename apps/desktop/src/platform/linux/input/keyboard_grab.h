#pragma once

// Whether the stream window may grab the keyboard while it has it. Off (the
// program's --no-keyboard-grab), it takes its keys from the toolkit alone,
// and the desktop's own shortcuts keep working.

namespace brennvale {

void SetKeyboardGrabAllowed(bool allowed);
bool KeyboardGrabAllowed();

}  // namespace brennvale
