#pragma once

// The about page's properties of one main window instance, for the about
// data loaders.

#include <string>
#include <vector>

#include "about/about_data.h"
#include "gui/ui/main_window.h"

namespace brennvale {

class MainWindowAbout : public AboutWindow {
 public:
  explicit MainWindowAbout(const ui::MainWindow& window) : window_(window) {}

  void set_about_release_notes(std::vector<std::string> lines) override;
  void set_license_components(AboutComponentModel components) override;
  void set_selected_license_component_index(int index) override;
  int selected_license_component_index() const override;
  void set_license_source_revision(std::string text) override;
  void set_license_source_url(std::string text) override;
  void set_license_build_url(std::string text) override;

 private:
  const ui::MainWindow& window_;
};

}  // namespace brennvale
