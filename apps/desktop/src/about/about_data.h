#pragma once

// The about page's data: release notes in the user's language, the build's
// source revision and links, and every component of the program with its
// licence texts, all from the document the build embeds. The windows take it
// through AboutWindow, which the UI binding implements for each main window.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brennvale {

struct AboutDocument {
  std::string title;
  std::string text;
  bool operator==(const AboutDocument&) const = default;
};

struct AboutComponent {
  std::string id;
  std::string name;
  std::string version;
  std::string license;
  std::string source_url;
  std::vector<AboutDocument> documents;
};

using AboutComponentModel = std::shared_ptr<const std::vector<AboutComponent>>;

// The properties of a main window that the about page reads.
class AboutWindow {
 public:
  virtual ~AboutWindow() = default;
  virtual void set_about_release_notes(std::vector<std::string> lines) = 0;
  virtual void set_license_components(AboutComponentModel components) = 0;
  virtual void set_selected_license_component_index(int index) = 0;
  virtual int selected_license_component_index() const = 0;
  virtual void set_license_source_revision(std::string text) = 0;
  virtual void set_license_source_url(std::string text) = 0;
  virtual void set_license_build_url(std::string text) = 0;
};

// Parsed on first use, once per process; a malformed document throws.
std::shared_ptr<const nlohmann::json> GetAboutDocument();

void LoadAboutReleaseNotes(AboutWindow& window, std::string_view language_tag);
void LoadAboutComponents(AboutWindow& window);

// The model every window shares, built once on first use.
AboutComponentModel AboutComponents();

// The parts, on any document (tests give their own).
std::vector<std::string> ReleaseNotesOf(const nlohmann::json& document, std::string_view language_tag);
std::vector<AboutComponent> BuildAboutComponentModel(const nlohmann::json& document);
std::string AboutString(const nlohmann::json& object, const char* key);
// Hard-wrapped GNU licence text as flowing paragraphs.
std::string ReflowLicenseText(std::string_view text);
void FlushLicenseParagraph(std::vector<std::string>& lines, std::string& text);

}  // namespace brennvale
