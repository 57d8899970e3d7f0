#include "about/about_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "about/testing/recording_about_window.h"

namespace brennvale {
namespace {

using nlohmann::json;

// Returns what a shell command prints on its standard output. A pipe that cannot be opened gives
// an empty string, as does a command that prints nothing; the exit status is not looked at.
std::string Output(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) out.append(buffer, n);
  return out;
}

// Reads the bytes unchanged, so texts can be compared exactly. A file that cannot be opened reads
// as empty, which then fails the comparison or the JSON parse that uses it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes of
// UTF-8 names can be as plain char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// These twelve tags go with the count checked in ReleaseNotesPerLanguage: a new language changes
// both.
const char* const kLanguages[] = {"zh-CN", "en-US", "ru-RU", "zh-Hant", "ja", "ko",
                                  "de",    "fr",    "es",    "pt-BR",   "tr", "he"};

TEST(AboutDocumentTest, EmbeddedDocumentIsTheGeneratedOne) {
  const auto document = GetAboutDocument();
  EXPECT_EQ(*document, json::parse(Slurp(BV_ABOUT_DOCUMENT_JSON)));
  // Compares addresses, not contents: a second parse would give an equal document at another
  // address.
  EXPECT_EQ(GetAboutDocument().get(), document.get()) << "parsed once";
  const std::string revision = AboutString(*document, "revision");
  ASSERT_EQ(revision.size(), 12u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both links must point at the very revision the document names, so they are checked by their
  // ending.
  EXPECT_TRUE(AboutString(*document, "sourceURL").ends_with(revision));
  EXPECT_TRUE(AboutString(*document, "buildURL").ends_with(revision));
}

TEST(AboutDocumentTest, ComponentsComeFromThePackagesThemselves) {
  const json& components = GetAboutDocument()->at("components");
  // Stops the test here if the list is short, because the lines below index into it without a
  // check.
  ASSERT_GT(components.size(), 20u);
  EXPECT_EQ(components[0]["id"], "brennvale");
  EXPECT_EQ(components[0]["license"], "GPL-3.0-or-later");
  EXPECT_EQ(components[0]["version"], BV_PROJECT_VERSION);
  EXPECT_EQ(components[0]["documents"][0]["title"], "GNU GPL v3");
  EXPECT_EQ(components[0]["documents"][0]["text"], Slurp("/usr/share/common-licenses/GPL-3"));
  // The rest in display-name order, case ignored; ids unique.
  std::set<std::string> ids;
  for (size_t i = 1; i < components.size(); ++i) {
    // Entry 0 is the program itself and stands outside the alphabetical order, so the first pair
    // compared is 1 and 2.
    if (i > 1) {
      EXPECT_LE(Lower(components[i - 1]["name"]), Lower(components[i]["name"])) << components[i]["name"];
    }
    // insert reports false in second when the id was already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(ids.insert(components[i]["id"]).second) << components[i]["id"];
    EXPECT_FALSE(components[i]["version"].get<std::string>().empty()) << components[i]["id"];
    EXPECT_FALSE(components[i]["license"].get<std::string>().empty()) << components[i]["id"];
    // Fatal, unlike the checks around it, because later lines read documents[0].
    ASSERT_FALSE(components[i]["documents"].empty()) << components[i]["id"];
    for (const json& doc : components[i]["documents"])
      EXPECT_GT(doc["text"].get<std::string>().size(), 200u) << components[i]["id"];
  }
  EXPECT_TRUE(ids.count("sorvane"));
  // The source-built libraries quote their Debian copyright notices too.
  for (const char* id : {"libnice", "libsrtp"}) {
    const auto it = std::find_if(components.begin(), components.end(), [&](const json& c) { return c["id"] == id; });
    ASSERT_NE(it, components.end()) << id;
    EXPECT_EQ((*it)["documents"][0]["title"], "copyright") << id;
  }

  // Cross-checked against dpkg's own records.
  struct Row {
    const char* id;
    const char* package;
    // Null where the licence is not compared, as for opus.
    const char* license;
  } rows[] = {
      {"openssl", "libssl3", "Apache-2.0"},
      {"cpp-httplib", "libcpp-httplib-dev", "Expat"},
      {"opus", "libopus-dev", nullptr},
      {"nlohmann-json", "nlohmann-json3-dev", "Expat"},
  };
  for (const Row& row : rows) {
    const auto it = std::find_if(components.begin(), components.end(), [&](const json& c) { return c["id"] == row.id; });
    ASSERT_NE(it, components.end()) << row.id;
    // The single quotes keep the shell from expanding ${Version}, which is dpkg-query's own field
    // syntax.
    const std::string debian = Output(std::string("dpkg-query -W -f='${Version}' ") + row.package);
    ASSERT_FALSE(debian.empty()) << row.package;
    // A Debian version can carry an epoch and a package revision around the upstream one, as in
    // 1:2.0-3 for 2.0, so the component's version only has to occur within it.
    EXPECT_NE(debian.find((*it)["version"].get<std::string>()), std::string::npos) << row.id << " " << debian;
    EXPECT_EQ((*it)["documents"][0]["text"], Slurp(std::string("/usr/share/doc/") + row.package + "/copyright"))
        << row.id;
    if (row.license) { EXPECT_EQ((*it)["license"], row.license) << row.id; }
  }
  const auto sorvane = std::find_if(components.begin(), components.end(), [](const json& c) { return c["id"] == "sorvane"; });
  EXPECT_EQ((*sorvane)["documents"][0]["title"], "GNU LGPL v3");
}

// The version an npm package of the UI runtime says it is.
std::string NpmVersion(const std::string& package) {
  // A missing manifest makes the parse throw, which fails the calling test.
  return json::parse(Slurp(std::string(BV_UI_NODE_MODULES) + "/" + package + "/package.json"))["version"];
}

// What the program runs with besides the libraries it links: the UI toolkit
// (taken under the GPL version 3 only, so the program as shipped is under
// that licence), its icon font, and the Node.js runtime the package depends
// on; and the libraries linked in statically, with their licences.
TEST(AboutDocumentTest, TheToolkitItsFontTheRuntimeAndTheStaticLibrariesAreListed) {
  const json& components = GetAboutDocument()->at("components");
  // The row below cuts this at the first "+", "-" or "~", so 18.13.0+dfsg1-1 would be compared as
  // 18.13.0.
  const std::string node = Output("dpkg-query -W -f='${Version}' nodejs");
  const struct {
    const char* id;
    const char* name;
    std::string version;
    const char* license;
    const char* document;  // the title of one of its documents
  } rows[] = {
      {"slint-ui", "Slint", NpmVersion("slint-ui"), "GPL-3.0-only", "GNU GPL v3"},
      {"fontawesome", "Font Awesome Free", NpmVersion("@fortawesome/fontawesome-free"), "OFL-1.1", "LICENSE.txt"},
      {"nodejs", "Node.js runtime", node.substr(0, node.find_first_of("+-~")), "MIT", "Debian copyright file of nodejs"},
      {"sdl3", "SDL", "3.2.10", "Zlib", "LICENSE.txt"},
      {"libnice", "libnice", "0.1.21", "LGPL-2.1-or-later or MPL-1.1", "GNU LGPL v2.1"},
      {"libsrtp", "libSRTP", "2.5.0", "BSD-3-clause~Cisco", "copyright"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto it = std::find_if(components.begin(), components.end(), [&](const json& c) { return c["id"] == row.id; });
    ASSERT_NE(it, components.end());
    EXPECT_EQ((*it)["name"], row.name);
    EXPECT_EQ((*it)["version"], row.version);
    EXPECT_EQ((*it)["license"], row.license);
    const json& documents = (*it)["documents"];
    // The document may stand at any position, since a component can carry several.
    EXPECT_TRUE(std::any_of(documents.begin(), documents.end(), [&](const json& d) { return d["title"] == row.document; }))
        << documents.size();
  }
  // The rows above follow whatever is installed; these two lines pin the exact versions, so an
  // upgrade of either package has to change them.
  EXPECT_EQ(NpmVersion("slint-ui"), "1.16.1");
  EXPECT_EQ(NpmVersion("@fortawesome/fontawesome-free"), "6.5.2");
  // The notice about the shipped program has to stay the last document of the first component.
  const json& shipped = components[0]["documents"].back();
  EXPECT_EQ(shipped["title"], "The program as shipped");
  EXPECT_NE(shipped["text"].get<std::string>().find("distributed under the GNU GPL version 3"), std::string::npos);
}

TEST(AboutDocumentTest, ReleaseNotesPerLanguage) {
  const json& notes = GetAboutDocument()->at("releaseNotes");
  EXPECT_EQ(notes.size(), 12u);
  for (const char* tag : kLanguages) {
    ASSERT_TRUE(notes.contains(tag)) << tag;
    // Every translation must have as many lines as the English notes, so a line added to one
    // language alone fails here.
    EXPECT_EQ(notes[tag].size(), notes["en-US"].size()) << tag;
  }
  testing::RecordingAboutWindow window;
  LoadAboutReleaseNotes(window, "pt-BR");
  EXPECT_EQ(window.release_notes, notes["pt-BR"].get<std::vector<std::string>>());
  // Shows that the Portuguese notes were really found, and not the English fallback.
  EXPECT_NE(window.release_notes, notes["en-US"].get<std::vector<std::string>>());
  LoadAboutReleaseNotes(window, "xx-YY");
  EXPECT_EQ(window.release_notes, notes["en-US"].get<std::vector<std::string>>());
  // "de" is absent here, so the English list is read, and its number 1 cannot be taken as a
  // string.
  EXPECT_THROW(ReleaseNotesOf(json{{"releaseNotes", {{"en-US", {1}}}}}, "de"), json::exception) << "lines are strings";
}

TEST(AboutDocumentTest, WindowsShareOneModel) {
  testing::RecordingAboutWindow main_window, second_window;
  // A value other than zero, so that a load which wrongly reset the selection would show.
  main_window.selected_index = 3;
  LoadAboutComponents(main_window);
  LoadAboutComponents(second_window);
  ASSERT_TRUE(main_window.components);
  // The same address means that both windows hold one model, not equal copies.
  EXPECT_EQ(main_window.components.get(), second_window.components.get());
  EXPECT_EQ(main_window.components->size(), GetAboutDocument()->at("components").size());
  EXPECT_EQ(main_window.selected_index, 3) << "no \"openfec\" component: the index stays";
  EXPECT_EQ(main_window.source_revision, AboutString(*GetAboutDocument(), "revision"));
  EXPECT_EQ(main_window.source_url, AboutString(*GetAboutDocument(), "sourceURL"));
  EXPECT_EQ(main_window.build_url, AboutString(*GetAboutDocument(), "buildURL"));
  // The GNU texts are reflowed for a resizable view.
  const AboutComponent& application = (*main_window.components)[0];
  EXPECT_EQ(application.documents[0].text, ReflowLicenseText(Slurp("/usr/share/common-licenses/GPL-3")));
  // The heading keeps its line break because its paragraph starts with "GNU ", while the
  // indentation of the second line is gone.
  EXPECT_EQ(application.documents[0].text.rfind("GNU GENERAL PUBLIC LICENSE\nVersion 3, 29 June 2007\n\n", 0), 0u);
}

TEST(AboutModelTest, ComponentsAndReflowTable) {
  // Covers both outcomes in one text: the heading keeps its break, and the sentence split over two
  // lines is joined with a space.
  const std::string lgpl = "GNU LESSER GENERAL PUBLIC LICENSE\n   Version 3, 29 June 2007\n\nOne sentence\nin two halves.\n";
  // The four documents of "a" are an exact title, the same title with a trailing space, a GPL text
  // with CRLF and a line holding only a tab, and one with no title. Component "b" has no name and
  // an empty document list.
  const json document = {
      {"components",
       {{{"id", "a"},
         {"name", "A"},
         {"documents",
          {{{"title", "GNU LGPL v3"}, {"text", lgpl}},
           {{"title", "GNU LGPL v3 "}, {"text", lgpl}},
           {{"title", "GNU GPL v3"},
            {"text", "  Copyright (C) 2007 Free Software Foundation\nEveryone may copy\r\n\t\n<one line>\n<another>"}},
           {{"text", "no title"}}}}},
        {{"id", "b"}, {"documents", json::array()}}}}};
  const std::vector<AboutComponent> model = BuildAboutComponentModel(document);
  ASSERT_EQ(model.size(), 2u);
  EXPECT_EQ(model[0].name, "A");
  EXPECT_EQ(model[0].version, "") << "a missing key reads as empty";
  ASSERT_EQ(model[0].documents.size(), 4u);
  EXPECT_EQ(model[0].documents[0].text,
            "GNU LESSER GENERAL PUBLIC LICENSE\nVersion 3, 29 June 2007\n\nOne sentence in two halves.");
  EXPECT_EQ(model[0].documents[1].text, lgpl) << "another title, even by one character, is shown as stored";
  EXPECT_EQ(model[0].documents[2].text,
            "Copyright (C) 2007 Free Software Foundation\nEveryone may copy\n\n<one line>\n<another>");
  EXPECT_EQ(model[0].documents[3], (AboutDocument{"", "no title"}));
  EXPECT_TRUE(model[1].documents.empty());
  EXPECT_THROW(BuildAboutComponentModel(json{{"components", {{{"id", "c"}}}}}), json::exception)
      << "documents are required";

  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},
      {"\n\n\n", ""},
      {"a\nb", "a b"},
      {"a\n\n\nb\n", "a\n\nb"},
      {"Copyright (C)\nx", "Copyright (C)\nx"},
      {"Copyright (C\nx", "Copyright (C x"},
      {"GNU x\n y\n", "GNU x\ny"},
  };
  for (const Row& row : rows) EXPECT_EQ(ReflowLicenseText(row.in), row.out) << row.in;
}

TEST(AboutDocumentTest, FirstUseFromManyThreadsParsesOnce) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<const void*> seen(4);
  std::vector<std::thread> threads;
  // i is captured by value because the loop changes it while the threads run. The raw addresses
  // stay comparable after each returned pointer is gone, since AboutComponents keeps the model
  // alive.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = AboutComponents().get(); });
  for (std::thread& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace brennvale
