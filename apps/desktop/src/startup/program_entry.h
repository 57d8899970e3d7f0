#pragma once

// The executable's entry: picks the process mode from the command line and
// runs it; returns the process exit status. The GUI mode is handed to the
// UI host (Node running the UI toolkit), whose addon runs RunGuiProcess.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brennvale {

class GuiApplication;
class MainLoop;

int ProgramMain(int argc, char** argv);

// The UI host's command line for a GUI start of the executable `self`: Node
// with the host script, the addon, the markup of every window the
// application opens, then the start's own arguments.
std::vector<std::string> UiHostArguments(const std::string& self, int argc, char** argv);

// What the UI host gives the GUI mode.
struct GuiHost {
  // Starts the UI runtime; false, with one line on stderr, when it cannot.
  std::function<bool()> start_ui;
  std::function<std::unique_ptr<MainLoop>()> make_loop;
  // Gives the application its window wiring before it runs.
  std::function<void(GuiApplication&)> prepare_app;
};

// The GUI mode inside the UI host; argv[0] is the executable it runs for.
// Single-instance locks, activation and the daemon work as for any start.
int RunGuiProcess(int argc, char** argv, const GuiHost& host);

}  // namespace brennvale
