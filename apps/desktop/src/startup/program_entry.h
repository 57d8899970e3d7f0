#pragma once

// The executable's entry: picks the process mode from the command line and
// runs it; returns the process exit status.

namespace brennvale {

int ProgramMain(int argc, char** argv);

}  // namespace brennvale
