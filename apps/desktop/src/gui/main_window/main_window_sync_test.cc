#include "gui/main_window/main_window_sync.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/translation.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using nlohmann::json;
using testing::Counting;
using Runs = std::vector<ui::BodyRun>;

// An empty link marks a piece as plain text; line ends are built this way too, as Text("\n").
ui::BodyRun Text(const char* text) { return {text, ""}; }
// A bare address is both the shown text and the target. Pieces of a labelled link differ in the
// two, so this helper does not fit them.
ui::BodyRun Link(const char* address) { return {address, address}; }

std::string Describe(const Runs& runs) {
  std::string out;
  for (const auto& run : runs) out += "[" + run.text + "|" + run.link + "]";
  return out;
}

// Each piece as [text|target]; a line ends with [\n|].
TEST(AnnouncementBodyTest, BodiesBecomePiecesOfLinesWithLinks) {
  const struct {
    const char* body;
    const char* pieces;
  } rows[] = {
      {"Hello", "[Hello|]"},
      {"", ""},
      {"The service pauses", "[The |][service |][pauses|]"},
      // An empty line keeps an empty piece.
      {"a\n\nb", "[a|][\n|][|][\n|][b|]"},
      {"\nstart", "[|][\n|][start|]"},
      {"line\r\nnext", "[line|][\n|][next|]"},
      // A sentence's period is not part of the address.
      {"See https://example.org/a.", "[See |][https://example.org/a|https://example.org/a][.|]"},
      {"Go: HTTPS://EXAMPLE.ORG!?", "[Go: |][HTTPS://EXAMPLE.ORG|HTTPS://EXAMPLE.ORG][!?|]"},
      // A link's words are pieces of the link; the blank after it is not.
      {"Read [status page](https://s.example/p) now",
       "[Read |][status |https://s.example/p][page|https://s.example/p][ |][now|]"},
      // Text without blanks breaks between its characters, never before a
      // closing mark or after an opening one.
      {"你好，世界", "[你|][好，|][世|][界|]"},
      {"中文abc", "[中|][文|][abc|]"},
      // Full-width punctuation ends an address.
      {"访问https://example.org/（说明）", "[访|][问|][https://example.org/|https://example.org/][（说|][明）|]"},
      {"https://example.org/a，b", "[https://example.org/a|https://example.org/a][，|][b|]"},
      // Parentheses inside an address are kept when they match.
      {"(https://example.org/a_(b))", "[(|][https://example.org/a_(b)|https://example.org/a_(b)][)|]"},
      {"<https://example.org/x>", "[<|][https://example.org/x|https://example.org/x][>|]"},
      {"[Docs](https://example.org/d) now", "[Docs|https://example.org/d][ |][now|]"},
      {"x [a\nb](https://example.org)", "[x |][[a|][\n|][b](|][https://example.org|https://example.org][)|]"},
      {"[ftp](ftp://example.org)", "[[ftp](ftp://example.org)|]"},
      {"[n[o]](https://example.org)", "[[n[o]](|][https://example.org|https://example.org][)|]"},
      // No host: plain text.
      {"http:// and http:///x", "[http:// |][and |][http:///x|]"},
      {"end https://a.b\nnext", "[end |][https://a.b|https://a.b][\n|][next|]"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Describe(AnnouncementBodyToStyledText(row.body)), row.pieces) << row.body;
  }
}

TEST(AnnouncementBodyTest, WebAddressesNeedSchemeHostAndCleanBytes) {
  const struct {
    const char* text;
    bool valid;
  } rows[] = {
      {"https://example.org", true}, {"http://a", true},          {"HtTp://a/b?c#d", true},
      {"https://", false},           {"https:///path", false},    {"https://?q", false},
      {"ftp://example.org", false},  {"https://a b", false},      {"https://a\"b", false},
      {"https://a<b", false},        {"https://a\\b", false},     {"https://a\x7f", false},
      {"example.org", false},        {"https://user@/x", false},  {"https://u@host/p", true},
  };
  for (const auto& row : rows) EXPECT_EQ(IsWebAddress(row.text), row.valid) << row.text;
}

// The expectations hold only under a known zone, so TZ is set for the process and put back at the
// end. The checks are EXPECT, not ASSERT: an ASSERT that failed would return early and leave the
// changed zone to later tests.
TEST(AnnouncementBodyTest, UpdateTimesUseTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied before the first setenv, which may invalidate the text getenv returned. Afterwards the
  // pointer itself is only tested for null, to tell an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  setenv("TZ", "JST-9", 1);
  // Makes the C library read TZ again; it is repeated after each change of the variable.
  tzset();
  EXPECT_EQ(FormatAnnouncementTime(0), "1970-01-01 09:00");
  // 1780000000 is 20:26:40 UTC on 28 May, so nine hours more cross midnight. The date has to
  // follow the local zone as well as the hour, and the seconds are cut off, not rounded.
  EXPECT_EQ(FormatAnnouncementTime(1780000000), "2026-05-29 05:26");
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatAnnouncementTime(0), "1970-01-01 00:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// 65535 and 65536 stand on both sides of the upper limit; a value that wrapped to 16 bits would
// turn 65536 into 0. The eleven-digit row also exceeds 32 bits. Leading zeros are accepted, so
// "0080" is 80.
TEST(SignalServerSettingsTest, PortsAreWholeDecimalsInRange) {
  const struct {
    const char* text;
    std::optional<uint16_t> port;
  } rows[] = {
      {"1", 1},          {"9099", 9099},          {"65535", 65535},       {"0080", 80},
      {"0", std::nullopt}, {"65536", std::nullopt}, {" 80", std::nullopt},  {"80 ", std::nullopt},
      {"80a", std::nullopt}, {"+80", std::nullopt}, {"-1", std::nullopt},   {"", std::nullopt},
      {"99999999999", std::nullopt},
  };
  // The quotes in the message make the blanks in " 80" and "80 " visible.
  for (const auto& row : rows) EXPECT_EQ(ParsePort(row.text), row.port) << "'" << row.text << "'";
}

// The order of the fields matters. sync_ holds references to the windows, configuration, store,
// runtime and host, so it comes after them and is destroyed before them. In the same way temp_
// outlives the configuration and the store that use its directory, and factory_ outlives the
// windows created from it.
class MainWindowSyncTest : public ::testing::Test {
 protected:
  MainWindowSyncTest() {
    config_ = std::make_unique<ConfigCenter>(temp_.Path() / "config.ini");
    config_->Load();
    // Localized looks texts up in English, so the configuration must use the same language for the
    // expected messages to match.
    config_->SetLanguage(kLanguageEnglish);
    store_.SetDirectory(temp_.Path() / "announcements");
    main_ = ui::MainWindow::create(factory_);
    hub_ = ui::MainWindow::create(factory_);
    // hub_ is the page that the sync's methods address with true, main_ the one they address with
    // false.
    hub_->set_larvion_mode(true);
    sync_ = std::make_unique<MainWindowSync>(*main_, *hub_, *config_, store_, runtime_, host_);
    // Each notice differs in id, title, body and time, so a mix-up of entries shows. Notice 2 has
    // the body "Body 2", an empty line and its address, and the time 1780000120. All have revision
    // 2, which leaves revision 1 free as an outdated one.
    for (int i = 1; i <= 3; ++i) {
      catalog_.items.push_back({{"id", i},
                                {"revision", 2},
                                {"title", "Notice " + std::to_string(i)},
                                {"body", "Body " + std::to_string(i) + "\n\nhttps://example.org/" + std::to_string(i)},
                                {"updated_at", 1780000000 + i * 60}});
    }
  }

  // Ticks until the store has filled its list from the catalog.
  void Fill() {
    // One round is a tick that may send requests, followed by the answers to them. An answer can
    // lead to a further request on the next tick, so several rounds run; the bound keeps a list
    // that never completes from hanging the test.
    for (int i = 0; i < 10; ++i) {
      sync_->Tick(now_);
      catalog_.AnswerAll(runtime_, store_);
    }
    // The answers of the last round reach only the store; this tick copies them to the windows.
    sync_->Tick(now_);
  }
  // The sum covers both windows, so comparing it before and after a step catches a write to either
  // one.
  int Writes() const { return Counting(*main_).Writes() + Counting(*hub_).Writes(); }
  std::string Localized(const char* key) const { return LocalizeText(key, kLanguageEnglish); }

  testing::TempDir temp_;
  std::unique_ptr<ConfigCenter> config_;
  AnnouncementStore store_;
  testing::RecordingSyncRuntime runtime_;
  testing::RecordingSettingsHost host_;
  testing::CountingBackendFactory factory_;
  testing::AnnouncementCatalog catalog_;
  std::shared_ptr<ui::MainWindow> main_, hub_;
  std::unique_ptr<MainWindowSync> sync_;
  // Fixed when the fixture is built and never advanced here: repeated ticks all carry the same
  // time, so nothing that waits for time to pass can come due between them.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(MainWindowSyncTest, BothWindowsShowTheCatalogAndAnUnchangedStoreWritesNothing) {
  Fill();
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_announcement_count(), 3);
    EXPECT_EQ(window->get_unread_announcement_count(), 3);
    EXPECT_TRUE(window->get_announcements_loaded());
    EXPECT_FALSE(window->get_announcements_loading());
    EXPECT_FALSE(window->get_announcements_load_failed());
    const std::vector<ui::AnnouncementItem> items = window->get_announcements();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "1");
    EXPECT_EQ(items[0].revision, "2");
    EXPECT_EQ(items[0].title, "Notice 1");
    EXPECT_EQ(items[0].updated_at, FormatAnnouncementTime(1780000060));
    EXPECT_FALSE(items[0].read);
  }
  // Counted after Fill has settled. Five more ticks with the same store revision must leave the
  // number as it is.
  const int writes = Writes();
  for (int i = 0; i < 5; ++i) sync_->Tick(now_);
  EXPECT_EQ(Writes(), writes) << "nothing changed, nothing is written";
  // The catalog has answered everything, and a complete list asks for nothing more.
  EXPECT_TRUE(runtime_.sent.empty());
}

// The detail view has three ways to change: a selection, a close, and the removal of the open
// announcement from the store. Both windows must follow each of them, whichever window the person
// used.
TEST_F(MainWindowSyncTest, SelectingOpensTheDetailAndMarksItRead) {
  Fill();
  sync_->SelectAnnouncement("2", "2");
  // Answers whatever the selection requested, before the tick that shows the result.
  catalog_.AnswerAll(runtime_, store_);
  sync_->Tick(now_);
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_selected_announcement_id(), "2");
    EXPECT_EQ(window->get_selected_announcement_revision(), "2");
    EXPECT_EQ(window->get_selected_announcement_title(), "Notice 2");
    EXPECT_EQ(window->get_selected_announcement_updated_at(), FormatAnnouncementTime(1780000120));
    EXPECT_TRUE(window->get_selected_announcement_read());
    EXPECT_EQ(Describe(window->get_selected_announcement_body()),
              Describe(Runs{Text("Body "), Text("2"), Text("\n"), Text(""), Text("\n"), Link("https://example.org/2")}));
    EXPECT_EQ(window->get_unread_announcement_count(), 2);
    // Notice 2 is the second list entry. The list row and the unread count have to change together
    // with the detail view.
    EXPECT_TRUE(window->get_announcements()[1].read);
  }
  // Closing and opening an announcement read before shows it again.
  sync_->CloseAnnouncement();
  EXPECT_EQ(main_->get_selected_announcement_id(), "");
  // Notice 2 is already read, so this selection has no read mark to add. The detail must open even
  // so, which means that the sync cannot rely on a new store revision alone to decide whether to
  // write.
  sync_->SelectAnnouncement("2", "2");
  EXPECT_EQ(main_->get_selected_announcement_id(), "2");
  EXPECT_EQ(hub_->get_selected_announcement_title(), "Notice 2");

  // Dismissing the open one clears the detail.
  sync_->DismissAnnouncement("2", "2");
  catalog_.AnswerAll(runtime_, store_);
  sync_->Tick(now_);
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_selected_announcement_id(), "");
    EXPECT_TRUE(window->get_selected_announcement_body().empty());
    EXPECT_EQ(window->get_announcement_count(), 2);
  }
  EXPECT_EQ(sync_->OpenAnnouncementId(), "");

  sync_->MarkAllAnnouncementsRead();
  // Read without a tick in between: the callback methods sync the panel themselves before they
  // return.
  EXPECT_EQ(main_->get_unread_announcement_count(), 0);
  EXPECT_EQ(hub_->get_unread_announcement_count(), 0);
}

// Each pair has exactly one bad half, so both the id and the revision are checked. "2b" and " 2"
// rule out a parser that stops at the first odd character or skips blanks.
TEST_F(MainWindowSyncTest, CallbackIdsMustBePositiveDecimals) {
  Fill();
  const int writes = Writes();
  for (const auto& [id, revision] : std::vector<std::pair<const char*, const char*>>{
           {"0", "2"}, {"2", "0"}, {"-2", "2"}, {"x", "2"}, {"", "2"}, {"2", "2b"}, {" 2", "2"}}) {
    sync_->SelectAnnouncement(id, revision);
    sync_->DismissAnnouncement(id, revision);
  }
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(sync_->OpenAnnouncementId(), "");
  // The window counts alone would miss a dismissal that has not been copied yet, so the store is
  // asked directly.
  EXPECT_EQ(store_.Snapshot().visible_count, 3);
}

// A pick the catalog does not list as it stands (an older revision, a
// number written otherwise) keeps what is open and marks nothing read.
TEST_F(MainWindowSyncTest, APickTheCatalogDoesNotListKeepsTheOpenAnnouncement) {
  Fill();
  sync_->SelectAnnouncement("2", "2");
  ASSERT_EQ(sync_->OpenAnnouncementId(), "2");
  // "1" exists only with revision 2 and "9" not at all. "01" passes as a positive decimal, but the
  // catalog lists that id as "1", so the text does not match.
  for (const auto& [id, revision] : std::vector<std::pair<const char*, const char*>>{{"1", "1"}, {"01", "2"}, {"9", "1"}}) {
    sync_->SelectAnnouncement(id, revision);
    EXPECT_EQ(sync_->OpenAnnouncementId(), "2") << id << " " << revision;
  }
  // Three notices less the open one. A rejected pick of notice 1 that still marked it read would
  // give 1.
  EXPECT_EQ(store_.Snapshot().unread_count, 2) << "only the open one is read";
}

TEST_F(MainWindowSyncTest, AFailedSendFailsTheRequestAtOnce) {
  // Set before the first tick, because that tick already sends the list request.
  runtime_.send_result = -1;
  sync_->Tick(now_);
  ASSERT_EQ(runtime_.sent.size(), 1u);
  EXPECT_EQ(runtime_.sent[0]["type"], "announcements_list");
  for (const auto& window : {main_, hub_}) {
    // The failure shows in the same tick as the send: no answer will ever come for a request that
    // was not accepted, so waiting would leave the panel loading.
    EXPECT_TRUE(window->get_announcements_load_failed());
    EXPECT_FALSE(window->get_announcements_loading());
  }
}

// A failed load stays failed until the panel's Retry: the refresh callback
// asks for the catalog again from the start, and the answers fill the list.
TEST_F(MainWindowSyncTest, RefreshAfterAFailedLoadAsksForTheCatalogAgain) {
  sync_->BindCallbacks();
  runtime_.send_result = -1;
  for (int i = 0; i < 3; ++i) sync_->Tick(now_);
  ASSERT_EQ(runtime_.sent.size(), 1u) << "a failed load is not retried on its own";
  ASSERT_TRUE(main_->get_announcements_load_failed());
  // Cleared so that the count below covers only requests made by the refresh, and the first
  // element is the new one.
  runtime_.sent.clear();
  runtime_.send_result = 0;
  // Invoked on the hub window, while both windows are checked: the store is shared, so one Retry
  // serves both.
  hub_->invoke_refresh_announcements();
  ASSERT_EQ(runtime_.sent.size(), 1u) << "the request goes out at once";
  EXPECT_EQ(runtime_.sent[0]["type"], "announcements_list");
  EXPECT_EQ(runtime_.sent[0]["summary_only"], true);
  // Offset 0 asks from the beginning of the catalog.
  EXPECT_EQ(runtime_.sent[0]["offset"], 0);
  for (const auto& window : {main_, hub_}) {
    EXPECT_FALSE(window->get_announcements_load_failed());
    EXPECT_TRUE(window->get_announcements_loading());
  }
  Fill();
  for (const auto& window : {main_, hub_}) {
    EXPECT_FALSE(window->get_announcements_load_failed());
    EXPECT_TRUE(window->get_announcements_loaded());
    EXPECT_EQ(window->get_announcement_count(), 3);
  }
}

// Two conditions must both hold before the list is requested: ID connections are allowed and the
// server peer is logged in. Each is switched off in turn while the other holds, and the request
// goes out on the first tick with both.
TEST_F(MainWindowSyncTest, WithoutIdConnectionsNothingIsRequested) {
  runtime_.id_allowed = false;
  for (int i = 0; i < 3; ++i) sync_->Tick(now_);
  EXPECT_TRUE(runtime_.sent.empty());
  runtime_.id_allowed = true;
  runtime_.logged_in = false;
  sync_->Tick(now_);
  EXPECT_TRUE(runtime_.sent.empty());
  runtime_.logged_in = true;
  sync_->Tick(now_);
  EXPECT_EQ(runtime_.sent.size(), 1u) << "logging in starts the list";
}

// The mode index follows from the two settings: 0 without IP direct, 2 with both ways, 1 with IP
// only. In IP-only mode the text says whether the change has taken effect, and a failed close
// takes precedence over both the applied and the applying state. The rows run in sequence on one
// fixture, so each starts from the state of the row before.
TEST_F(MainWindowSyncTest, ConnectionModeFollowsTheSettingsAndTheSwitchState) {
  const struct {
    const char* what;
    bool enable, only, applied, failed;
    int mode;
    const char* status_key;  // null: no text
  } rows[] = {
      {"ID only", false, false, false, false, 0, nullptr},
      {"ID and IP direct", true, false, false, false, 2, nullptr},
      {"switching to IP only", true, true, false, false, 1, "ip_only_applying"},
      {"IP only applied", true, true, true, false, 1, nullptr},
      {"a close lost its peer", true, true, true, true, 1, "ip_only_apply_failed"},
      {"a close lost its peer, still closing", true, true, false, true, 1, "ip_only_apply_failed"},
  };
  // The window's own switch, which keeps the text typed in each mode.
  std::vector<bool> switched;
  static_cast<ui::MemoryBackend&>(main_->backend())
      .SetHandler("", "set_connection_mode", [&](std::span<const ui::Value> args) {
        // The handler records the call and also stores the new mode as the window's own function
        // would. Without that write the property would stay false and the sync would find the form
        // in the wrong mode again on later passes.
        switched.push_back(ui::As<bool>(args[0]));
        main_->set_ip_connection_mode(ui::As<bool>(args[0]));
        return ui::Value{};
      });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(config_->SetIpDirect(row.enable, row.only), 0);
    runtime_.id_allowed = !row.only;
    runtime_.ip_only_applied = row.applied;
    runtime_.failed_close = row.failed;
    sync_->SyncConnectionMode();
    const std::string status = row.status_key ? Localized(row.status_key) : "";
    for (const auto& window : {main_, hub_}) {
      EXPECT_EQ(window->get_ip_direct_only(), row.only);
      EXPECT_EQ(window->get_ip_direct_mode_index(), row.mode);
      EXPECT_EQ(window->get_ip_direct_mode_selected_index(), row.mode);
      EXPECT_EQ(window->get_ip_direct_notice_text(), status);
    }
    EXPECT_EQ(main_->get_ip_connection_mode(), row.only);
    // Taken after the first pass for this row; a second pass with the same inputs must add
    // nothing.
    const int writes = Writes();
    sync_->SyncConnectionMode();
    EXPECT_EQ(Writes(), writes) << "an unchanged state writes nothing";
  }
  // Four rows are IP only, yet the switch runs once, on the first of them. Calling it again in the
  // same mode would be a needless change of the form.
  EXPECT_EQ(switched, std::vector<bool>{true}) << "the form goes to IP mode once, through the switch";
  EXPECT_FALSE(Localized("ip_only_applying").empty());
}

// The tick's pass over the connection mode writes the inputs it owns only
// when their values change: an unchanged tick writes nothing and asks the
// windows only for the row the person may have picked.
TEST_F(MainWindowSyncTest, AnUnchangedTickWritesNothingAndReadsOnlyThePickableRow) {
  Fill();
  // The configuration stays untouched here, so the change of ip_direct_only that follows comes
  // from the runtime's answer alone.
  runtime_.id_allowed = false;
  sync_->Tick(now_);
  const int writes = Writes();
  // Taken after a tick that has already written the new state, so the next tick meets only
  // unchanged values.
  const int reads = Counting(*main_).Reads() + Counting(*hub_).Reads();
  sync_->Tick(now_);
  EXPECT_EQ(Writes(), writes) << "nothing changed, nothing is written";
  // Most inputs are compared with the values last sent, without asking the window. The picked row
  // is the exception, because the person can change it between ticks.
  EXPECT_EQ(Counting(*main_).Reads() + Counting(*hub_).Reads(), reads + 2) << "one read of the mode row per window";
  // A change is written once, to both windows.
  runtime_.id_allowed = true;
  sync_->Tick(now_);
  // The three writes are the first tick of Fill, the tick with ID connections refused and the tick
  // that allows them again; the other ticks repeat a value and write nothing.
  EXPECT_EQ(Counting(*main_).Writes("ip_direct_only"), 3) << "false, true, false";
  EXPECT_EQ(Counting(*hub_).Writes("ip_direct_only"), 3);
  EXPECT_FALSE(main_->get_ip_direct_only());
  const int after = Writes();
  sync_->Tick(now_);
  EXPECT_EQ(Writes(), after);
}

// The row has two values: ip_direct_mode_index is the stored mode and
// ip_direct_mode_selected_index the pick on the page. A tick may overwrite a pick only when the
// stored mode has changed, else an unsaved choice would jump back under the person's hand.
TEST_F(MainWindowSyncTest, APickOfTheConnectionModeRowOutlivesTicksUntilTheStoredModeChanges) {
  ASSERT_EQ(config_->SetIpDirect(false, false), 0);
  sync_->Tick(now_);
  // The person picks "both" on the main window and "IP direct only" on the
  // hub window; neither is saved yet.
  main_->set_ip_direct_mode_selected_index(2);
  hub_->set_ip_direct_mode_selected_index(1);
  // Each window holds a different pick, so copying one window's row to the other would show as
  // well.
  for (int i = 0; i < 3; ++i) sync_->Tick(now_);
  EXPECT_EQ(main_->get_ip_direct_mode_selected_index(), 2);
  EXPECT_EQ(hub_->get_ip_direct_mode_selected_index(), 1);
  EXPECT_EQ(main_->get_ip_direct_mode_index(), 0) << "the stored mode stays what is stored";
  // Another page stores a mode: both rows show it.
  ASSERT_EQ(config_->SetIpDirect(true, true), 0);
  runtime_.id_allowed = false;
  sync_->Tick(now_);
  for (const auto& window : {main_, hub_}) {
    EXPECT_EQ(window->get_ip_direct_mode_index(), 1);
    EXPECT_EQ(window->get_ip_direct_mode_selected_index(), 1);
  }
}

// Accepted input is rewritten in normal form: blanks around the host and the scheme go, the path
// stays, and "0080" becomes "80". Rejected input stays in the fields exactly as typed, so that the
// person can correct it. Blanks are trimmed from the host only; the port " 80" is an error.
TEST_F(MainWindowSyncTest, ServerAddressesAreCheckedAndNormalised) {
  const struct {
    const char* host;
    const char* port;
    const char* error_key;  // null: valid
    const char* host_after;
    const char* port_after;
  } rows[] = {
      {"signal.example.org", "9000", nullptr, "signal.example.org", "9000"},
      // A port in the host text wins over the port field.
      {"signal.example.org:7000", "abc", nullptr, "signal.example.org", "7000"},
      {"wss://signal.example.org/ws", "443", nullptr, "signal.example.org/ws", "443"},
      {"  192.0.2.1  ", "0080", nullptr, "192.0.2.1", "80"},
      {"", "9000", "self_hosted_address_invalid", "", "9000"},
      {"bad\x01host", "9000", "self_hosted_address_invalid", "bad\x01host", "9000"},
      {"signal.example.org", "0", "self_hosted_port_invalid", "signal.example.org", "0"},
      {"signal.example.org", "65536", "self_hosted_port_invalid", "signal.example.org", "65536"},
      {"signal.example.org", " 80", "self_hosted_port_invalid", "signal.example.org", " 80"},
      {"signal.example.org", "80ab", "self_hosted_port_invalid", "signal.example.org", "80ab"},
  };
  for (const bool larvion_mode : {false, true}) {
    ui::MainWindow& page = larvion_mode ? *hub_ : *main_;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.host);
      page.set_signal_server_host(row.host);
      page.set_signal_server_port(row.port);
      // A leftover message shows that success clears the text and that a failure replaces it.
      page.set_signal_server_error_text("old error");
      EXPECT_EQ(sync_->ApplySignalServerAddress(larvion_mode), row.error_key == nullptr);
      EXPECT_EQ(page.get_signal_server_error_text(), row.error_key ? Localized(row.error_key) : "");
      EXPECT_EQ(page.get_signal_server_host(), row.host_after);
      EXPECT_EQ(page.get_signal_server_port(), row.port_after);
    }
  }
  // Guards the comparisons above: if the key had no translation, an empty message would equal an
  // empty expectation.
  EXPECT_FALSE(Localized("self_hosted_port_invalid").empty());
}

// Returns an empty string when the file cannot be opened.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page is stored as a whole or not at all. The first attempt fails on the port, the second on
// the proxy although the server fields are valid by then, and the file must be the same after
// both. That requires every check to come before the first write.
TEST_F(MainWindowSyncTest, SavingAPageStoresTheServerOrSaysWhyNot) {
  const std::filesystem::path file = temp_.Path() / "config.ini";
  const std::string before = ReadFile(file);
  main_->set_enable_self_hosted(true);
  main_->set_signal_server_host("signal.example.org");
  main_->set_signal_server_port("65536");
  EXPECT_FALSE(PersistSignalingSettings(*main_, *config_, kLanguageEnglish));
  EXPECT_TRUE(main_->get_self_hosted_server_dialog_open()) << "the dialog opens to show the error";
  EXPECT_EQ(main_->get_signal_server_error_text(), Localized("self_hosted_port_invalid"));
  main_->set_signal_server_port("9100");
  main_->set_signaling_proxy("no proxy here");
  EXPECT_FALSE(PersistSignalingSettings(*main_, *config_, kLanguageEnglish));
  EXPECT_EQ(main_->get_settings_status_text(), Localized("signaling_proxy_invalid"));
  EXPECT_EQ(ReadFile(file), before) << "bad input leaves the configuration alone";

  main_->set_signaling_proxy("Proxy.example.org:3128");
  ASSERT_TRUE(PersistSignalingSettings(*main_, *config_, kLanguageEnglish));
  // A second ConfigCenter reads the file afresh, which proves that the values were written out and
  // not just held in memory by config_.
  ConfigCenter reopened(file);
  reopened.Load();
  EXPECT_TRUE(reopened.IsSelfHostedEnabled());
  EXPECT_EQ(reopened.GetSignalServerHost(), "signal.example.org");
  EXPECT_EQ(reopened.GetSignalServerPort(), 9100);
  // The proxy is stored in normal form, with a scheme added and the host in lower case.
  EXPECT_EQ(reopened.GetSignalingProxy(), "http://proxy.example.org:3128");

  // Self-hosting off with empty fields saves the rest.
  hub_->set_signaling_proxy("");
  EXPECT_TRUE(PersistSignalingSettings(*hub_, *config_, kLanguageEnglish));
  EXPECT_FALSE(config_->IsSelfHostedEnabled());
  EXPECT_EQ(config_->GetSignalingProxy(), "");

  // The hub page saved with empty server fields and self-hosting off. That switched the server off
  // but did not erase its address, so filling the page brings back the host and port that the main
  // page stored.
  FillSignalingSettings(*hub_, *config_);
  EXPECT_EQ(hub_->get_signal_server_host(), "signal.example.org");
  EXPECT_EQ(hub_->get_signal_server_port(), "9100");
  EXPECT_FALSE(hub_->get_enable_self_hosted());
}

// The values are set first and then read back through the page, mostly with settings that differ
// from each other, so that two swapped properties would show. IP direct on without IP only gives
// mode 2, in the stored index as well as in the picked one.
TEST_F(MainWindowSyncTest, TheSettingsPageIsFilledFromTheConfiguration) {
  ASSERT_EQ(config_->SetIpDirect(true, false), 0);
  ASSERT_EQ(config_->SetTrustedDevicesOnly(true), 0);
  ASSERT_EQ(config_->SetClipboardSyncEnabled(false), 0);
  ASSERT_EQ(config_->SetSwapMacosCtrlCmd(true), 0);
  ASSERT_EQ(config_->SetPrivacyScreenMode(2), 0);
  ASSERT_EQ(config_->SetSignalingProxy("proxy.example.org:8080"), 0);
  main_->set_settings_status_text("Saved");
  FillSettingsPageFromConfig(*main_, *config_, true);
  EXPECT_EQ(main_->get_language_index(), kLanguageEnglish);
  EXPECT_EQ(main_->get_video_encode_format_index(), config_->GetVideoEncodeFormatIndex());
  EXPECT_EQ(main_->get_ip_direct_mode_index(), 2);
  EXPECT_EQ(main_->get_ip_direct_mode_selected_index(), 2);
  EXPECT_TRUE(main_->get_trusted_devices_only());
  EXPECT_FALSE(main_->get_clipboard_sync_enabled());
  EXPECT_TRUE(main_->get_swap_macos_ctrl_cmd());
  EXPECT_TRUE(main_->get_swap_macos_ctrl_cmd_applied());
  EXPECT_EQ(main_->get_privacy_screen_mode_index(), 2);
  EXPECT_TRUE(main_->get_mute_local_audio_supported());
  EXPECT_EQ(main_->get_signaling_proxy(), "http://proxy.example.org:8080");
  EXPECT_EQ(main_->get_settings_status_text(), "");
  EXPECT_EQ(main_->get_file_transfer_save_path(), config_->GetFileTransferSavePath());
}

// Saving on one page refreshes the proxy field of the other only while that field still holds the
// previously stored value. The recorded calls also fix the order of the steps: write, apply,
// refill the page, and last clear the mark of unsaved settings.
TEST_F(MainWindowSyncTest, AProxySavedOnOnePageReachesTheOtherUnlessItWasEdited) {
  host_.persist = [&](bool larvion_mode) {
    return PersistSignalingSettings(larvion_mode ? *hub_ : *main_, *config_, kLanguageEnglish);
  };
  // Both pages start with the stored proxy, so the hub counts as unedited when the main page
  // saves.
  FillSignalingSettings(*main_, *config_);
  FillSignalingSettings(*hub_, *config_);
  main_->set_signaling_proxy("proxy.example.org:8080");
  EXPECT_TRUE(sync_->SyncSignalingSettings(false));
  EXPECT_EQ(hub_->get_signaling_proxy(), "http://proxy.example.org:8080");
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"PersistSettingsFromUi main", "ApplySettingsFromConfig changed",
                                                   "SyncSettingsUi main", "ClearSettingsMark"}));

  host_.calls.clear();
  // This text differs from the stored proxy, which marks the main page's field as edited. It must
  // survive a save made on the hub.
  main_->set_signaling_proxy("edited meanwhile:1");
  hub_->set_signaling_proxy("other.example.org:3128");
  EXPECT_TRUE(sync_->SyncSignalingSettings(true));
  EXPECT_EQ(main_->get_signaling_proxy(), "edited meanwhile:1");
  EXPECT_EQ(config_->GetSignalingProxy(), "http://other.example.org:3128");

  // Nothing saved, nothing changed: only the preview preference.
  host_.persist = nullptr;
  host_.calls.clear();
  // With nothing persisted, the outcome depends on whether the page's IP direct switch agrees with
  // the configuration. If it agrees, only the preview preference is applied; if it differs, as in
  // the second half, the settings are applied as unchanged.
  main_->set_ip_direct_enabled(config_->IsIpDirectEnabled());
  EXPECT_FALSE(sync_->SyncSignalingSettings(false));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"PersistSettingsFromUi main", "ApplyPreviewPreference"}));
  host_.calls.clear();
  main_->set_ip_direct_enabled(!config_->IsIpDirectEnabled());
  EXPECT_FALSE(sync_->SyncSignalingSettings(false));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"PersistSettingsFromUi main", "ApplySettingsFromConfig unchanged"}));
}

// Announcement callbacks act on shared state, so a call on one window shows on the other. The
// server callbacks are tied to their own page: a bad port on the hub leaves the main window's
// error text empty.
TEST_F(MainWindowSyncTest, BoundCallbacksReachTheSync) {
  sync_->BindCallbacks();
  Fill();
  hub_->invoke_announcement_selected("3", "2");
  EXPECT_EQ(main_->get_selected_announcement_id(), "3");
  hub_->invoke_close_announcement();
  EXPECT_EQ(main_->get_selected_announcement_id(), "");
  main_->invoke_mark_all_announcements_read();
  EXPECT_EQ(hub_->get_unread_announcement_count(), 0);
  hub_->set_signal_server_host("x.example.org");
  hub_->set_signal_server_port("0");
  EXPECT_FALSE(hub_->invoke_apply_signal_server());
  EXPECT_EQ(hub_->get_signal_server_error_text(), Localized("self_hosted_port_invalid"));
  EXPECT_EQ(main_->get_signal_server_error_text(), "");
  hub_->invoke_reset_signal_server_fields();
  EXPECT_EQ(hub_->get_signal_server_error_text(), "");
  EXPECT_EQ(hub_->get_signal_server_host(), "");
  // The host has no persist function here, so saving reports failure and the callback passes that
  // on. The recorded call shows that the main window's callback was bound to the main page.
  EXPECT_FALSE(main_->invoke_apply_signaling_proxy());
  EXPECT_EQ(host_.calls.front(), "PersistSettingsFromUi main");
}

}  // namespace
}  // namespace brennvale
