/*
 * Keeps the values last set through the AboutWindow setters in public members, so a test can read
 * back what code given this window wrote to it.
 */
#pragma once

// Stands in for a main window's about-page properties: records what was set.

#include <string>
#include <vector>

#include "about/about_data.h"

namespace brennvale::testing {

class RecordingAboutWindow : public AboutWindow {
 public:
  void set_about_release_notes(std::vector<std::string> lines) override { release_notes = std::move(lines); }
  void set_license_components(AboutComponentModel c) override { components = std::move(c); }
  void set_selected_license_component_index(int index) override { selected_index = index; }
  // Reads the same field the setter writes, so code that sets an index and queries it sees its own
  // change.
  int selected_license_component_index() const override { return selected_index; }
  void set_license_source_revision(std::string text) override { source_revision = std::move(text); }
  void set_license_source_url(std::string text) override { source_url = std::move(text); }
  void set_license_build_url(std::string text) override { build_url = std::move(text); }

  std::vector<std::string> release_notes;
  AboutComponentModel components;
  // Starts at -1, which keeps an untouched index apart from a selection of the first component, 0.
  int selected_index = -1;
  std::string source_revision;
  std::string source_url;
  std::string build_url;
};

}  // namespace brennvale::testing
