/*
 * Turns the JSON text built into the program into the values a window shows. The parsed document
 * and the component model made from it are each created once, on first use, and then shared
 * read-only by all callers. GNU licence texts pass through the paragraph reflow while the model is
 * built.
 */
#include "about/about_data.h"

#include <mutex>
#include <stdexcept>

#include "about/about_document_text.h"

namespace brennvale {

using nlohmann::json;

std::shared_ptr<const json> GetAboutDocument() {
  static std::once_flag once;
  static std::shared_ptr<const json> document;
  // A parse that throws leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    document = std::make_shared<const json>(json::parse(std::string_view(kAboutDocumentText, kAboutDocumentSize)));
  });
  return document;
}

// A missing key and a value that is not a string both read as empty instead of throwing.
std::string AboutString(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> ReleaseNotesOf(const json& document, std::string_view language_tag) {
  const json& notes = document.at("releaseNotes");
  const std::string tag(language_tag);
  // An unlisted tag such as xx-YY falls back to en-US, which must exist or at() throws.
  const json& lines = notes.is_object() && notes.contains(tag) ? notes.at(tag) : notes.at("en-US");
  std::vector<std::string> out;
  for (const json& line : lines) out.push_back(line.get<std::string>());
  return out;
}

void FlushLicenseParagraph(std::vector<std::string>& lines, std::string& text) {
  if (lines.empty()) return;
  if (!text.empty()) text += "\n\n";
  // The first line decides for the whole paragraph: after "GNU " or "<" at its start, every line
  // break stays.
  const bool keep_breaks = lines[0].rfind("GNU ", 0) == 0 || lines[0].rfind('<', 0) == 0;
  text += lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& before = lines[i - 1];
    const bool after_copyright = before.size() >= 13 && before.rfind("Copyright (C)", 0) == 0;
    text += keep_breaks || after_copyright ? "\n" : " ";
    text += lines[i];
  }
  lines.clear();
}

std::string ReflowLicenseText(std::string_view text) {
  std::string out;
  std::vector<std::string> paragraph;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    // A run of blank lines still leaves a single gap, since flushing an empty paragraph does
    // nothing.
    if (first == std::string_view::npos) {
      FlushLicenseParagraph(paragraph, out);
      continue;
    }
    const size_t last = line.find_last_not_of(" \t\r");
    paragraph.emplace_back(line.substr(first, last - first + 1));
  }
  // Text that does not end in a blank line still has its last paragraph pending here.
  FlushLicenseParagraph(paragraph, out);
  return out;
}

std::vector<AboutComponent> BuildAboutComponentModel(const json& document) {
  std::vector<AboutComponent> out;
  for (const json& entry : document.at("components")) {
    AboutComponent component{AboutString(entry, "id"),      AboutString(entry, "name"),
                             AboutString(entry, "version"), AboutString(entry, "license"),
                             AboutString(entry, "sourceURL"), {}};
    for (const json& doc : entry.at("documents")) {
      AboutDocument d{AboutString(doc, "title"), AboutString(doc, "text")};
      // The title must match exactly; any other document, GNU LGPL v2.1 included, keeps its stored
      // line breaks.
      if (d.title == "GNU GPL v3" || d.title == "GNU LGPL v3") d.text = ReflowLicenseText(d.text);
      component.documents.push_back(std::move(d));
    }
    out.push_back(std::move(component));
  }
  return out;
}

AboutComponentModel AboutComponents() {
  static std::once_flag once;
  static AboutComponentModel model;
  std::call_once(once, [] {
    model = std::make_shared<const std::vector<AboutComponent>>(BuildAboutComponentModel(*GetAboutDocument()));
  });
  return model;
}

void LoadAboutReleaseNotes(AboutWindow& window, std::string_view language_tag) {
  window.set_about_release_notes(ReleaseNotesOf(*GetAboutDocument(), language_tag));
}

void LoadAboutComponents(AboutWindow& window) {
  const AboutComponentModel components = AboutComponents();
  window.set_license_components(components);
  // The index refers to the list set just above; with no match the window's selection is left
  // alone.
  for (size_t i = 0; i < components->size(); ++i) {
    if ((*components)[i].id == "openfec") {
      window.set_selected_license_component_index(static_cast<int>(i));
      break;
    }
  }
  // The reference outlives the temporary pointer because GetAboutDocument keeps its own static
  // one.
  const json& document = *GetAboutDocument();
  window.set_license_source_revision(AboutString(document, "revision"));
  window.set_license_source_url(AboutString(document, "sourceURL"));
  window.set_license_build_url(AboutString(document, "buildURL"));
}

}  // namespace brennvale
