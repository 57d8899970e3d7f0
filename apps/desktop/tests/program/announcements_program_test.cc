// The signalling service's announcements as a person reads them in the
// built program: our server publishes a catalog from its test file, the
// program (in a box of its own) logs in, and its main menu's "Messages"
// opens the panel with the titles. The catalog then changes while the
// server is down; the program logs in again and the open panel lists the
// new one. After a graceful restart of the server, the status bar's
// Reconnect signs in at once. A first start against a server the program
// cannot trust says so in the status bar.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/text_pattern.h"
#include "tests/program/testing/boxed_program.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::ScreenElement;
using ShownWindow = ProgramSession::ShownWindow;

// The main menu's button at the right end of the top bar, in the window.
constexpr int kMenuButtonRight = 38, kMenuButtonY = 30;

json Catalog(int64_t revision, const std::vector<std::string>& titles) {
  json items = json::array();
  for (size_t i = 0; i < titles.size(); ++i) {
    items.push_back({{"id", i + 1},
                     {"revision", 1},
                     {"updated_at", 1780000000 + int64_t(i)},
                     {"title", titles[i]},
                     {"body", "About " + titles[i] + "."}});
  }
  return {{"catalog_id", "0123456789abcdef0123456789abcdef"}, {"catalog_revision", revision}, {"items", items}};
}

// One announcement with its own body.
json CatalogWithBody(const std::string& title, const std::string& body) {
  return {{"catalog_id", "0123456789abcdef0123456789abcdef"},
          {"catalog_revision", 1},
          {"items", json::array({{{"id", 1},
                                  {"revision", 1},
                                  {"updated_at", 1780000000},
                                  {"title", title},
                                  {"body", body}}})}};
}

// `shown` begins with the text of `key` in one of the program's languages.
bool StartsWithText(const std::string& shown, const char* key) {
  for (int32_t language = 0; language < kLanguageCount; ++language) {
    const std::string& text = LocalizeText(key, language);
    if (!text.empty() && shown.rfind(text, 0) == 0) return true;
  }
  return false;
}

class AnnouncementsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    catalog_ = files_.Path() / "announcements.json";
    Publish(Catalog(1, {"Maintenance on Saturday", "A relay in Frankfurt"}));
    signalling_.server_args = {"--test-announcements", catalog_.string()};
    ASSERT_EQ(signalling_.Start(), "");
  }
  void TearDown() override {
    box_.Stop();
    signalling_.Stop();
  }
  void Publish(const json& catalog) {
    const fs::path next = catalog_.string() + ".next";
    std::ofstream(next) << catalog.dump();
    fs::rename(next, catalog_);
  }
  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(box_, BV_ATSPI_LABELS); }
  // Every one of `titles` is among what the screen reader reads.
  bool ShowsAll(const std::vector<std::string>& titles, std::vector<ScreenElement>* elements) {
    *elements = Elements();
    for (const std::string& title : titles) {
      bool found = false;
      for (const ScreenElement& e : *elements) found = found || e.name == title;
      if (!found) return false;
    }
    return true;
  }
  // The program in its box, on the test's server, its main window shown
  // and, unless `signs_in` is false, signed in; the box's display in use.
  // `env` is for the program alone; `identity` (ID@PASSWORD) is stored
  // first.
  void StartProgram(const std::string& instance, ShownWindow* main, std::vector<std::string> env = {},
                    const std::string& identity = "", bool signs_in = true) {
    InstallationBox::Options options;
    options.identity = identity;
    options.shared = {signalling_.pki->dir(), files_.Path().string()};
    options.instance = instance;
    options.screen_reader = true;
    options.env = std::move(env);
    ASSERT_EQ(testing::StartBoxedProgram(program_, box_, signalling_.server->LocalhostUrl(), kFollowSystemLanguage,
                                         std::move(options)),
              "");
    setenv("DISPLAY", box_.display().c_str(), 1);
    ASSERT_EQ(program_.WaitForMainWindow(main), "");
    if (!signs_in) return;
    ASSERT_TRUE(program_.WaitWhileTicking([&] {
      return signalling_.server->Output().find(" logged in on connection") != std::string::npos;
    }, 30s)) << signalling_.server->Output();
  }
  // A button whose name begins with the text of `key` in a language of the
  // program, once the screen reader finds one.
  bool WaitForButton(const char* key, ScreenElement* found, std::vector<ScreenElement>* elements,
                     std::chrono::seconds limit) {
    return program_.WaitWhileTicking([&] {
      *elements = Elements();
      for (const ScreenElement& e : *elements) {
        if ((e.role == "button" || e.role == "push button") && StartsWithText(e.name, key)) {
          *found = e;
          return true;
        }
      }
      return false;
    }, limit);
  }
  // The menu, then its "Messages" (with the unread count once the catalog
  // is in); a click a loading program did not take is clicked again.
  void OpenMessages(const ShownWindow& main) {
    ScreenElement entry;
    std::vector<ScreenElement> elements;
    bool listed = false;
    for (int click = 0; click < 3 && !listed; ++click) {
      ASSERT_TRUE(ui::testing::ClickAt(main.x + main.width - kMenuButtonRight, main.y + kMenuButtonY));
      listed = WaitForButton("messages", &entry, &elements, 10s);
    }
    ASSERT_TRUE(listed) << "no Messages in the main menu\n" << testing::ScreenElementsText(elements) << program_.Log();
    ASSERT_TRUE(ui::testing::ClickAt(main.x + entry.cx(), main.y + entry.cy()));
  }
  std::string Logins() const {
    const std::string out = signalling_.server->Output();
    return std::to_string(testing::CountOf(out, " logged in on connection"));
  }

  testing::PrivateSignalling signalling_;
  testing::TempDir files_;
  fs::path catalog_;
  ProgramSession program_;
  InstallationBox box_;
};

TEST_F(AnnouncementsProgramTest, TheMainMenusMessagesShowTheServersAnnouncementsAndNoticeANewOne) {
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvAnnouncements", &main));

  ASSERT_NO_FATAL_FAILURE(OpenMessages(main));
  std::vector<ScreenElement> elements;
  const std::vector<std::string> first = {"Maintenance on Saturday", "A relay in Frankfurt"};
  EXPECT_TRUE(program_.WaitWhileTicking([&] { return ShowsAll(first, &elements); }, 30s))
      << testing::ScreenElementsText(elements) << program_.Log();

  // A new catalog revision with a third announcement, published while the
  // server is down. It goes without a goodbye (a crash, or a restart the
  // program did not hear of), so the program's ordinary retry brings it back
  // within seconds; a graceful restart spreads its clients' returns over a
  // minute and more. The server reads the file at that login.
  Publish(Catalog(2, {"Maintenance on Saturday", "A relay in Frankfurt", "Faster file transfers"}));
  signalling_.server->Kill();
  std::string error;
  ASSERT_TRUE(signalling_.server->Start(&error)) << error;
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    return testing::CountOf(signalling_.server->Output(), " logged in on connection") > 0;
  }, 60s)) << "logins: " << Logins() << "\n" << program_.Log();
  const std::vector<std::string> second = {"Maintenance on Saturday", "A relay in Frankfurt",
                                           "Faster file transfers"};
  EXPECT_TRUE(program_.WaitWhileTicking([&] { return ShowsAll(second, &elements); }, 60s))
      << "logins: " << Logins() << "\n" << testing::ScreenElementsText(elements) << program_.Log();
}

// An announcement's inline link flows in the line of its sentence, and only
// the link's own words open it: the browser is a stand-in xdg-open on the
// program's PATH that records what it is handed.
TEST_F(AnnouncementsProgramTest, AnInlineLinkStaysInItsSentenceAndOnlyItsWordsOpenTheBrowser) {
  const fs::path bin = files_.Path() / "bin";
  const fs::path urls = files_.Path() / "opened-urls";
  fs::create_directories(bin);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << urls.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const auto opened = [&] {
    std::ifstream in(urls);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  const std::string title = "Maintenance on Saturday";
  Publish(CatalogWithBody(title, "Read the [release notes](https://brennvale.app/notes) before the pause."));
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(
      StartProgram("BvAnnouncementLink", &main, {"PATH=" + bin.string() + ":" + std::getenv("PATH")}));
  ASSERT_NO_FATAL_FAILURE(OpenMessages(main));
  std::vector<ScreenElement> elements;
  ASSERT_TRUE(program_.WaitWhileTicking([&] { return ShowsAll({title}, &elements); }, 30s))
      << testing::ScreenElementsText(elements) << program_.Log();
  ScreenElement row;
  for (const ScreenElement& e : elements) {
    if (e.name == title) row = e;
  }
  ASSERT_TRUE(ui::testing::ClickAt(main.x + row.cx(), main.y + row.cy()));

  // The reader's pieces: a word with the blanks after it.
  const auto piece = [&](const std::string& word, ScreenElement* found) {
    for (const ScreenElement& e : elements) {
      std::string name = e.name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name == word) {
        *found = e;
        return true;
      }
    }
    return false;
  };
  ScreenElement read, link, pause;
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    elements = Elements();
    return piece("Read", &read) && piece("notes", &link) && piece("pause.", &pause);
  }, 20s)) << testing::ScreenElementsText(elements) << program_.Log();
  // One paragraph: the link's words sit in the line of the words around them.
  EXPECT_EQ(link.y, read.y) << testing::ScreenElementsText(elements);
  EXPECT_EQ(pause.y, read.y) << testing::ScreenElementsText(elements);
  EXPECT_GT(link.x, read.x);
  EXPECT_GT(pause.x, link.x);

  // A click on the plain words opens nothing; one on the link opens its
  // address, and only it reaches the browser.
  ASSERT_TRUE(ui::testing::ClickAt(main.x + read.cx(), main.y + read.cy()));
  ASSERT_TRUE(ui::testing::ClickAt(main.x + pause.cx(), main.y + pause.cy()));
  ASSERT_TRUE(ui::testing::ClickAt(main.x + link.cx(), main.y + link.cy()));
  EXPECT_TRUE(program_.WaitWhileTicking([&] { return !opened().empty(); }, 20s)) << program_.Log();
  EXPECT_EQ(opened(), std::vector<std::string>{"https://brennvale.app/notes"});
}

// A first start, with no ID yet, against a server whose certificate the
// program cannot trust: the status bar says the certificate is refused,
// not that the program is still connecting, and nothing logs in.
TEST_F(AnnouncementsProgramTest, AFirstStartAgainstAServerItCannotTrustSaysSoInTheStatusBar) {
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvUntrusted", &main,
                                       {"SSL_CERT_FILE=/nonexistent/anchors.pem", "SSL_CERT_DIR=/nonexistent"}, "",
                                       false));
  std::vector<ScreenElement> elements;
  ScreenElement said;
  const bool shown = program_.WaitWhileTicking([&] {
    elements = Elements();
    for (const ScreenElement& e : elements) {
      if (StartsWithText(e.name, "signal_tls_cert_error")) {
        said = e;
        return true;
      }
    }
    return false;
  }, 30s);
  ASSERT_TRUE(shown) << "the status bar does not say the certificate was refused\n"
                     << testing::ScreenElementsText(elements) << program_.Log();
  EXPECT_GT(said.cy(), main.height - 40) << "not in the status bar at the foot of the window";
  EXPECT_EQ(Logins(), "0") << signalling_.server->Output();
}

// Another installation already holds the ID this one stored, under its own
// device key: the server refuses this one's login. The status bar says the
// ID was refused; its Reconnect asks first (the registration dialog), and
// "register this device" there gets a new ID, with which it logs in.
TEST_F(AnnouncementsProgramTest, AnIdAnotherDeviceHoldsIsRefusedAndTheStatusBarOffersANewOne) {
  const std::string id = "731604925";
  ProgramSession holder;
  InstallationBox holder_box;
  InstallationBox::Options options;
  options.shared = {signalling_.pki->dir()};
  options.instance = "BvIdHolder";
  options.identity = id + "@holder";
  ASSERT_EQ(testing::StartBoxedProgram(holder, holder_box, signalling_.server->LocalhostUrl(), kFollowSystemLanguage,
                                       std::move(options)),
            "");
  ASSERT_TRUE(holder.WaitWhileTicking([&] {
    return signalling_.server->Output().find("User " + id + " logged in on connection") != std::string::npos;
  }, 30s)) << signalling_.server->Output();

  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvIdTaken", &main, {}, id + "@second", false));
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    return signalling_.server->Output().find("with another device key than the bound one refused") !=
           std::string::npos;
  }, 30s)) << signalling_.server->Output();
  std::vector<ScreenElement> elements;
  const bool said = program_.WaitWhileTicking([&] {
    elements = Elements();
    for (const ScreenElement& e : elements)
      if (StartsWithText(e.name, "identity_rejected")) return true;
    return false;
  }, 30s);
  ASSERT_TRUE(said) << "the status bar does not say the ID was refused\n" << testing::ScreenElementsText(elements);

  const size_t logins = testing::CountOf(signalling_.server->Output(), " logged in on connection");
  ScreenElement reconnect, register_device;
  ASSERT_TRUE(WaitForButton("signal_reconnect", &reconnect, &elements, 20s)) << testing::ScreenElementsText(elements);
  ASSERT_TRUE(ui::testing::ClickAt(main.x + reconnect.cx(), main.y + reconnect.cy()));
  ASSERT_TRUE(WaitForButton("register_device", &register_device, &elements, 20s))
      << "Reconnect did not ask before registering\n" << testing::ScreenElementsText(elements);
  EXPECT_EQ(testing::CountOf(signalling_.server->Output(), " logged in on connection"), logins)
      << "the question came with a login";
  ASSERT_TRUE(ui::testing::ClickAt(main.x + register_device.cx(), main.y + register_device.cy()));
  std::string server;
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    server = signalling_.server->Output();
    return testing::CountOf(server, " logged in on connection") > logins;
  }, 30s)) << "no login after registering\n" << server << program_.Log();
  const size_t at = server.rfind("User ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(server.find("User " + id + " logged in", at), std::string::npos) << "logged in with the refused ID again";
  holder_box.Stop();
}

// A graceful restart of the server (its clients told "Server shutdown")
// has the program wait a spread-out while before it signs in again. The
// status bar offers Reconnect meanwhile, and a click on it signs in at once.
TEST_F(AnnouncementsProgramTest, AfterAGracefulServerRestartTheStatusBarsReconnectSignsInAtOnce) {
  ShownWindow main;
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvReconnect", &main));

  std::string error;
  ASSERT_TRUE(signalling_.server->Restart(&error)) << error;
  // The program's own return is due this far off; the click must beat it.
  int64_t due_ms = -1;
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    const std::string log = program_.MediaLog();
    const size_t at = log.rfind("Server restart: signaling retry in ");
    if (at == std::string::npos) return false;
    due_ms = std::atoll(log.c_str() + at + std::strlen("Server restart: signaling retry in "));
    return true;
  }, 20s)) << program_.MediaLog();
  const auto restarted = std::chrono::steady_clock::now();
  ScreenElement reconnect;
  std::vector<ScreenElement> elements;
  ASSERT_TRUE(WaitForButton("signal_reconnect", &reconnect, &elements, 20s)) << testing::ScreenElementsText(elements);
  ASSERT_TRUE(ui::testing::ClickAt(main.x + reconnect.cx(), main.y + reconnect.cy()));
  ASSERT_TRUE(program_.WaitWhileTicking([&] {
    return testing::CountOf(signalling_.server->Output(), " logged in on connection") > 0;
  }, 20s)) << "logins: " << Logins() << "\n" << program_.Log();
  const auto signed_in_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count();
  const std::string log = program_.Log();
  EXPECT_NE(log.find("Signal reconnect requested from the status bar"), std::string::npos) << log;
  EXPECT_NE(program_.MediaLog().find("Forcing a signaling reconnect"), std::string::npos) << program_.MediaLog();
  EXPECT_EQ(log.find("Signal reconnect could not be started"), std::string::npos) << log;
  EXPECT_LT(signed_in_ms, due_ms) << "signed in only when the program's own retry was due";
  std::printf("signed in %lld ms after the restart; the program's own retry was due after %lld ms\n",
              static_cast<long long>(signed_in_ms), static_cast<long long>(due_ms));
}

}  // namespace
}  // namespace brennvale
