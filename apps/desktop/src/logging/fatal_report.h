#pragma once

// What ends the process without a word in its log: the UI toolkit is Rust
// code in a prebuilt binary, and its panic text goes to stderr right before
// it aborts. Once the log's file is known, stderr is passed through a pipe
// of ours: everything still reaches the real stderr, and each panic
// ("thread '...' panicked at <place>:" with its message) becomes one log
// line. A fatal signal (abort, a fault) writes one last line with the
// signal, the panic text not yet logged and the stack, then ends the
// process as the signal would. A signal that already has a handler (a
// sanitizer's, V8's) keeps it.

#include <string>

namespace brennvale {

// Once per process; later calls do nothing. False when stderr could not
// be taken over (the process then runs as before).
bool CaptureFatalReports(const std::string& log_file);

}  // namespace brennvale
