#include "gui/main_window/main_window_about.h"

#include <utility>

namespace brennvale {

void MainWindowAbout::set_about_release_notes(std::vector<std::string> lines) {
  window_.set_about_release_notes(lines);
}

void MainWindowAbout::set_license_components(AboutComponentModel components) {
  std::vector<ui::AboutComponent> rows;
  if (components) {
    rows.reserve(components->size());
    for (const AboutComponent& c : *components) {
      ui::AboutComponent row{c.id, c.name, c.version, c.license, c.source_url, {}};
      for (const AboutDocument& d : c.documents) row.documents.push_back({d.title, d.text});
      rows.push_back(std::move(row));
    }
  }
  window_.set_license_components(rows);
}

void MainWindowAbout::set_selected_license_component_index(int index) {
  window_.set_selected_license_component_index(index);
}

int MainWindowAbout::selected_license_component_index() const {
  return window_.get_selected_license_component_index();
}

void MainWindowAbout::set_license_source_revision(std::string text) { window_.set_license_source_revision(text); }
void MainWindowAbout::set_license_source_url(std::string text) { window_.set_license_source_url(text); }
void MainWindowAbout::set_license_build_url(std::string text) { window_.set_license_build_url(text); }

}  // namespace brennvale
