#pragma once

// The host side's list of connected controllers (the main window's
// controllers panel), kept in step with the session runtime: rewritten only
// after the runtime flagged a change, sorted by peer ID, with the panel's
// menu and selection following the list.

#include <memory>
#include <string>
#include <vector>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/vector_model.h"

namespace brennvale {

struct ControllerRow {
  std::string id;
  std::string name;  // the device name it reported; empty when none
};

// What the list needs of the runtime.
class ControllerListSource {
 public:
  virtual ~ControllerListSource() = default;
  // The changed flag, cleared as it is read.
  virtual bool TakeControllersChanged() = 0;
  virtual std::vector<ControllerRow> ActiveControllerRows() = 0;
  virtual std::string SelectedController() = 0;
  virtual void SetSelectedController(const std::string& id) = 0;
  virtual void CloseServerController(const std::string& id) = 0;
};

class ControllerList {
 public:
  ControllerList(ControllerListSource& source, ui::MainWindow& window,
                 std::shared_ptr<ui::VectorModel<ui::ControllerEntry>> model)
      : source_(source), window_(window), model_(std::move(model)) {}

  // The panel's own callbacks on the main window.
  void BindCallbacks();
  void Sync();
  const std::vector<std::string>& shown() const { return shown_; }

 private:
  ControllerListSource& source_;
  ui::MainWindow& window_;
  std::shared_ptr<ui::VectorModel<ui::ControllerEntry>> model_;
  std::vector<std::string> shown_;
};

}  // namespace brennvale
