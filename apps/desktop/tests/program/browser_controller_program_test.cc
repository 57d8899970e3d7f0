// A person with only a browser controls the built program: headless
// Chromium opens the web client our signalling server serves at
// https://localhost:<port>/, types the ID and password the host shows, and
// works the host through the page as a person would. The host runs in a
// box of its own (installation_box.cc) with its probe client over the
// screen, which paints its frame number and prints every input it gets.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/translation.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/box_clipboard.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/host_in_box.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/probe_input.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/stream_window_pair.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvane::testing::PeerDriverProcess;
using testing::InstallationBox;
using testing::ProgramSession;

constexpr char kHostId[] = "318204957";
constexpr char kHostPassword[] = "Tq7w2K";
constexpr int kHostWidth = 1280, kHostHeight = 720;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// Bytes no two files share by chance.
std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class BrowserControllerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    // Two wrong passwords throttle an ID, for a few seconds.
    signalling_.server_args = {"--max-auth-failures", "2", "--auth-window-seconds", "4"};
    ASSERT_EQ(signalling_.Start(), "");
    server_ = signalling_.server.get();
    char scratch[] = "/tmp/bv_web_person_XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
    fs::create_directories(scratch_ / "downloads");
  }

  void TearDown() override {
    browser_.Stop(15s);
    box_.Stop();
    signalling_.Stop();
    std::error_code ec;
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
  }

  // The host signed in with its stored ID, reading its screen for a screen
  // reader; the probe client covers the screen once `probe`.
  void StartHost(bool probe = true) {
    InstallationBox::Options options;
    options.instance = "BvWebPersonHost";
    options.width = kHostWidth;
    options.height = kHostHeight;
    options.screen_reader = true;
    if (pulse_ != nullptr) {
      options.shared.push_back(pulse_->directory().string());
      options.env.push_back("PULSE_SERVER=" + pulse_->server());
    }
    if (!clipboard_sync_) {
      ASSERT_EQ(host_.WriteConfig(server_->LocalhostUrl()), "");
      ConfigCenter config(host_.home() / ".cache" / "Tolvaren" / "config.ini");
      config.Load();
      ASSERT_EQ(config.SetClipboardSyncEnabled(false), 0);
    }
    ASSERT_EQ(testing::StartHostInBox(host_, box_, signalling_, kHostId, kHostPassword, options), "");
    if (!probe) return;
    ASSERT_TRUE(box_.Send("probe"));
    ASSERT_TRUE(box_.WaitForLine("probe ready", 20s)) << box_.Output();
  }

  // The ID as the host's window shows it to a screen reader: three groups
  // of three digits.
  std::string IdOnTheHostsScreen() {
    std::string id;
    host_.WaitWhileTicking([&] {
      for (const testing::ScreenElement& e : testing::ScreenElementsOf(box_, BV_ATSPI_LABELS)) {
        const std::string& n = e.name;
        if (n.size() == 11 && n[3] == ' ' && n[7] == ' ' &&
            (n.substr(0, 3) + n.substr(4, 3) + n.substr(8, 3)).find_first_not_of("0123456789") == std::string::npos) {
          id = n;
          return true;
        }
      }
      return false;
    }, 30s);
    return id;
  }

  // The password after the page's "Show password", as a screen reader
  // reads it beside its label (the box's program speaks English).
  std::string PasswordOnTheHostsScreen() {
    testing::ScreenElement eye;
    std::string password;
    host_.WaitWhileTicking([&] {
      const std::vector<testing::ScreenElement> elements = testing::ScreenElementsOf(box_, BV_ATSPI_LABELS);
      if (eye.width == 0) {
        if (!testing::FindScreenElement(elements, "push button", "Show password", &eye)) return false;
        ui::testing::ClickAt(eye.x + eye.width / 2, eye.y + eye.height / 2);
        return false;
      }
      for (const testing::ScreenElement& e : elements) {
        if (e.role == "label" && e.name.size() == 6 && e.x < eye.x && std::abs(e.y - (eye.y - 6)) <= 12 &&
            e.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                std::string::npos) {
          password = e.name;
          return true;
        }
      }
      return false;
    }, 30s);
    return password;
  }

  void StartBrowser() { StartBrowser(signalling_); }
  void StartBrowser(testing::PrivateSignalling& signalling) {
    server_ = signalling.server.get();
    ASSERT_TRUE(browser_.StartProgram("", {"node", BV_WEB_PERSON_SCRIPT, "--browser-kit", SORVANE_BROWSER_KIT_DIR,
                                           "--url", "https://localhost:" + std::to_string(server_->port()) + "/",
                                           "--trust-cert", signalling.pki->valid().cert_path, "--downloads",
                                           (scratch_ / "downloads").string()}));
    ASSERT_TRUE(browser_.WaitForLine([](const std::string& line) { return line == "ready"; }, 60s))
        << browser_.Tail();
  }

  // One command to the person and the answer to it.
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 90s) {
    const size_t seen = browser_.Lines().size();
    browser_.Send(command);
    std::string answer;
    browser_.WaitFor([&](const std::vector<std::string>& lines) {
      for (size_t i = seen; i < lines.size(); ++i) {
        if (lines[i].rfind("pageerror ", 0) == 0 || lines[i].rfind("console ", 0) == 0) continue;
        answer = lines[i];
        return true;
      }
      return false;
    }, timeout);
    return answer;
  }

  // Connected, with the host's picture shown: its size.
  void Connect(const std::string& id, const std::string& password) {
    ASSERT_EQ(Ask("connect " + id + " " + password), "submitted") << browser_.Tail();
    const std::vector<std::string> session = Words(Ask("session"));
    ASSERT_EQ(session.size(), 3u) << browser_.Tail() << host_.Log();
    ASSERT_EQ(session[0], "session") << browser_.Tail() << host_.Log();
    video_width_ = std::stoi(session[1]);
    video_height_ = std::stoi(session[2]);
  }

  // A host position in the picture's pixels.
  std::string VideoPoint(int x, int y) const {
    return std::to_string(x * video_width_ / kHostWidth) + "," + std::to_string(y * video_height_ / kHostHeight);
  }

  // The probe's frame number read from a grab of the video element; -1
  // when the picture is not the probe's (or caught mid-change).
  int FrameInThePicture(bool* grey) {
    std::string command = "pixels " + VideoPoint(kHostWidth / 2, kHostHeight * 3 / 4);
    for (int bit = 0; bit < testing::kProbeBits; ++bit) {
      command += " " + VideoPoint(testing::ProbeBitX(bit) + testing::kProbeBitSize / 2,
                                  testing::kProbeBitTop + testing::kProbeBitSize / 2);
    }
    const std::vector<std::string> colours = Words(Ask(command));
    if (colours.size() != 2 + testing::kProbeBits || colours[0] != "pixels") return -1;
    const auto channel = [](const std::string& hex, int shift) {
      return int((std::stoul(hex, nullptr, 16) >> shift) & 0xff);
    };
    *grey = true;
    for (int shift : {16, 8, 0}) *grey = *grey && std::abs(channel(colours[1], shift) - 0x80) <= 16;
    int number = 0;
    for (int bit = 0; bit < testing::kProbeBits; ++bit) {
      const int green = channel(colours[2 + bit], 8);
      if (green > 60 && green < 195) return -1;
      number = number << 1 | (green >= 195 ? 1 : 0);
    }
    return number;
  }

  // The probe's inputs from the `from`th line of the box's output on.
  std::vector<testing::ProbeInput> InputsSince(size_t from) { return testing::ProbeInputs(box_.Lines(), from); }

  testing::PrivateSignalling signalling_;
  testing::SignalServerProcess* server_ = nullptr;
  ProgramSession host_;
  InstallationBox box_;
  PeerDriverProcess browser_;
  fs::path scratch_;
  bool clipboard_sync_ = true;
  // The host's sound server, when the case gives it one.
  testing::PulseAudioServer* pulse_ = nullptr;
  int video_width_ = 0, video_height_ = 0;
};

// The whole way in and out: the ID read off the host's screen, the
// picture live in the page, a click where it was aimed, typed text exactly
// and no key left down, the frame rate the page asked for, and the page
// saying so when the host quits.
TEST_F(BrowserControllerProgramTest, APersonGetsInSeesTheHostClicksTypesAndIsToldWhenTheHostQuits) {
  ASSERT_NO_FATAL_FAILURE(StartHost(false));
  const std::string shown = IdOnTheHostsScreen();
  ASSERT_EQ(shown, std::string(kHostId).substr(0, 3) + " " + std::string(kHostId).substr(3, 3) + " " +
                       std::string(kHostId).substr(6, 3))
      << testing::ScreenElementsText(testing::ScreenElementsOf(box_, BV_ATSPI_LABELS));
  const std::string password = PasswordOnTheHostsScreen();
  ASSERT_EQ(password, kHostPassword) << testing::ScreenElementsText(testing::ScreenElementsOf(box_, BV_ATSPI_LABELS));
  ASSERT_TRUE(box_.Send("probe"));
  ASSERT_TRUE(box_.WaitForLine("probe ready", 20s)) << box_.Output();
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  // Typed as shown, with its spaces.
  ASSERT_NO_FATAL_FAILURE(Connect(shown.substr(0, 3) + shown.substr(4, 3) + shown.substr(8, 3), password));
  EXPECT_GE(video_height_, 360);
  EXPECT_LE(video_height_, kHostHeight);

  // The probe's grey screen, its frame number moving on.
  bool grey = false;
  int first = -1;
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return (first = FrameInThePicture(&grey)) >= 0 && grey; }, 30s))
      << browser_.Tail();
  int later = -1;
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return (later = FrameInThePicture(&grey)) > first && grey; }, 10s))
      << first << " then " << later;

  // The host took the 60 frames a second the page asked for.
  EXPECT_EQ(Ask("target"), "target 60") << browser_.Tail() << host_.Log();

  // A click lands where it was aimed.
  const size_t before_click = box_.Lines().size();
  constexpr int kAimX = 833, kAimY = 517;
  ASSERT_EQ(Ask("click " + std::to_string(kAimX) + " " + std::to_string(kAimY)), "clicked");
  std::vector<testing::ProbeInput> inputs;
  const auto pressed = [&] {
    inputs = InputsSince(before_click);
    for (const testing::ProbeInput& input : inputs) {
      if (input.what == "release" && input.detail == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(host_.WaitWhileTicking(pressed, 10s)) << box_.Output();
  const int tolerance = 1 + kHostWidth / video_width_;
  for (const testing::ProbeInput& input : inputs) {
    if (input.what != "press" && input.what != "release") continue;
    EXPECT_EQ(input.detail, 1u);
    EXPECT_LE(std::abs(input.x - kAimX), tolerance) << input.what;
    EXPECT_LE(std::abs(input.y - kAimY), tolerance) << input.what;
  }

  // 100 characters at 25 keys a second arrive exactly, none left down.
  const std::string text =
      "The quick brown fox jumps over 13 lazy dogs; Pack my box with five dozen liquor jugs! 42 + 7 = 49 ok";
  ASSERT_EQ(text.size(), 100u);
  const size_t before_typing = box_.Lines().size();
  ASSERT_EQ(Ask("type " + text), "typed 100") << browser_.Tail();
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return testing::ProbeText(InputsSince(before_typing)) == text; }, 20s))
      << testing::ProbeText(InputsSince(before_typing)) << "\n" << box_.Output() << browser_.Tail();
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return testing::ProbeKeysReleased(InputsSince(before_typing)); }, 10s));

  // A key held down when the page loses the focus is let go on the host.
  const size_t before_hold = box_.Lines().size();
  const auto seen = [&](const char* what) {
    for (const testing::ProbeInput& input : InputsSince(before_hold)) {
      if (input.what == what && input.detail == 'x') return true;
    }
    return false;
  };
  ASSERT_EQ(Ask("hold x"), "held");
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return seen("key_down"); }, 10s)) << box_.Output();
  ASSERT_EQ(Ask("leave"), "back");
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return seen("key_up"); }, 10s)) << box_.Output();

  // Full screen, with the keys the browser keeps for itself locked.
  EXPECT_EQ(Ask("fullscreen"), "fullscreen on yes") << browser_.Tail();

  // The overlay's figures come from the browser's own statistics.
  const std::vector<std::string> stats = Words(Ask("stats"));
  ASSERT_EQ(stats.size(), 3u) << browser_.Tail();
  EXPECT_GT(std::stod(stats[1]), 0) << "frames a second";

  // The host quits: the page says so, in red.
  ASSERT_TRUE(box_.Send("quit"));
  const std::vector<std::string> card = Words(Ask("error", 60s));
  ASSERT_GE(card.size(), 2u) << browser_.Tail();
  EXPECT_EQ(card[1], "rgb(255,77,77)");
  EXPECT_EQ(Ask("wait-card"), "card " + LocalizeText("web_session_ended", kLanguageEnglish)) << browser_.Tail();
  ASSERT_TRUE(box_.WaitForLine("program_exit ", 30s)) << box_.Output();
}

// A host that has just served the desktop program serves a browser next,
// without starting again: the two share the process's SRTP library.
TEST_F(BrowserControllerProgramTest, AHostThatServedTheProgramThenServesABrowser) {
  testing::StreamWindowPair pair;
  ASSERT_EQ(pair.Start(testing::SuitePair::ProgramOptions(kHostId, kHostPassword, "BvWebAfterProgram", false)), "");
  ASSERT_TRUE(pair.controller_box.Send("quit"));
  ASSERT_TRUE(pair.controller_box.WaitForLine("program_exit", 30s)) << pair.controller_box.Output();

  ASSERT_NO_FATAL_FAILURE(StartBrowser(pair.signalling));
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword)) << pair.host.Log();
  bool grey = false;
  int first = -1;
  ASSERT_TRUE(pair.host.WaitWhileTicking([&] { return (first = FrameInThePicture(&grey)) >= 0 && grey; }, 30s))
      << browser_.Tail();
  int later = -1;
  EXPECT_TRUE(pair.host.WaitWhileTicking([&] { return (later = FrameInThePicture(&grey)) > first && grey; }, 10s))
      << first << " then " << later;
  browser_.Stop(15s);
  pair.Stop();
}

// A host with two monitors: the page offers both, as the desktop program
// does, and the one picked fills the picture with its own shape.
TEST_F(BrowserControllerProgramTest, ThePageOffersTheHostsDisplaysAndShowsThePickedOne) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Held for the whole case: the X server drops a client's monitors with it.
  testing::RandrMonitors monitors(box_.display());
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(monitors.Set("left", 0, 0, 800, kHostHeight, true, true));
  ASSERT_TRUE(monitors.Set("right", 800, 0, kHostWidth - 800, kHostHeight));
  // The host takes a new layout once it has settled.
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return host_.Log().find("name='right'") != std::string::npos; }, 20s))
      << host_.Log();
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  EXPECT_EQ(video_width_ * kHostHeight, video_height_ * 800) << video_width_ << "x" << video_height_;

  const std::vector<std::string> offered = Words(Ask("displays 2"));
  ASSERT_EQ(offered.size(), 3u) << browser_.Tail() << host_.Log();
  EXPECT_NE(offered[1].find("(800×720)"), std::string::npos) << offered[1];
  EXPECT_NE(offered[2].find("(480×720)"), std::string::npos) << offered[2];

  const std::vector<std::string> shown = Words(Ask("display 2"));
  ASSERT_EQ(shown.size(), 3u) << browser_.Tail();
  const int width = std::stoi(shown[1]), height = std::stoi(shown[2]);
  EXPECT_EQ(width * kHostHeight, height * (kHostWidth - 800)) << width << "x" << height << "\n" << host_.Log();
  // The probe's grey covers that monitor too.
  const std::vector<std::string> centre =
      Words(Ask("pixels " + std::to_string(width / 2) + "," + std::to_string(height / 2)));
  ASSERT_EQ(centre.size(), 2u) << browser_.Tail();
  const unsigned long rgb = std::stoul(centre[1], nullptr, 16);
  for (int shift : {16, 8, 0}) EXPECT_LE(std::abs(int((rgb >> shift) & 0xff) - 0x80), 16) << centre[1];
}

// For a browser the host draws its cursor into the picture: the probe's
// cursor (24 x 24, hot spot at 3,5, left half red, right half blue) shows
// where the page's click put the pointer.
TEST_F(BrowserControllerProgramTest, TheHostsCursorShowsInThePictureWhereThePointerIs) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_TRUE(box_.Send("probe_cursor"));
  ASSERT_TRUE(box_.WaitForLine("probe cursor ready", 10s)) << box_.Output();
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  const auto colours_at = [&](int x, int y) {
    // Left half and right half of the cursor, and where it was not.
    return Words(Ask("pixels " + VideoPoint(x - 3 + 6, y - 5 + 12) + " " + VideoPoint(x - 3 + 18, y - 5 + 12)));
  };
  const auto is = [](const std::string& hex, int red, int green, int blue) {
    const unsigned long rgb = std::stoul(hex, nullptr, 16);
    return std::abs(int(rgb >> 16 & 0xff) - red) <= 48 && std::abs(int(rgb >> 8 & 0xff) - green) <= 48 &&
           std::abs(int(rgb & 0xff) - blue) <= 48;
  };
  std::vector<std::string> seen;
  for (const auto& [x, y] : {std::pair{833, 517}, std::pair{402, 611}}) {
    ASSERT_EQ(Ask("click " + std::to_string(x) + " " + std::to_string(y)), "clicked");
    EXPECT_TRUE(host_.WaitWhileTicking([&] {
      seen = colours_at(x, y);
      return seen.size() == 3 && is(seen[1], 255, 0, 0) && is(seen[2], 0, 0, 255);
    }, 10s)) << x << "," << y << ": " << (seen.size() == 3 ? seen[1] + " " + seen[2] : "") << "\n"
             << browser_.Tail();
  }
  // The first place shows the probe's grey again, once the picture that
  // has the cursor at the second one has reached the page.
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    seen = colours_at(833, 517);
    return seen.size() == 3 && is(seen[1], 0x80, 0x80, 0x80) && is(seen[2], 0x80, 0x80, 0x80);
  }, 10s)) << (seen.size() == 3 ? seen[1] + " " + seen[2] : "") << "\n" << browser_.Tail();
}

// The host's sound (a tone) plays in the page once the person has clicked
// its sound button, as browsers require.
TEST_F(BrowserControllerProgramTest, TheHostsSoundPlaysAfterAClick) {
  testing::PulseAudioServer pulse;
  std::string error;
  ASSERT_TRUE(pulse.Start(&error)) << error;
  std::string module;
  ASSERT_EQ(pulse.Pactl({"load-module", "module-sine", "frequency=440"}, &module), 0) << module;
  pulse_ = &pulse;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  std::vector<std::string> heard;
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    heard = Words(Ask("sound"));
    return heard.size() == 4 && std::stoi(heard[1]) >= 50 && std::stod(heard[2]) > 0;
  }, 30s)) << (heard.empty() ? "" : heard[0]) << " " << browser_.Tail() << host_.Log();
  EXPECT_EQ(heard[3], "playing");
  box_.Stop();
  pulse_ = nullptr;
}

// Refusals in the program's own words, in red, on the card.
TEST_F(BrowserControllerProgramTest, AWrongPasswordOrAnUnknownIdIsRefusedInRed) {
  ASSERT_NO_FATAL_FAILURE(StartHost(false));
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  struct Row {
    const char* id;
    const char* password;
    const char* text_key;
  };
  const std::vector<Row> rows = {
      {kHostId, "wrong1", "reinput_password"},
      {"318204950", "whatever", "no_such_id"},
      {"31820495", kHostPassword, "web_remote_id_format"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text_key);
    ASSERT_EQ(Ask(std::string("connect ") + row.id + " " + row.password), "submitted");
    EXPECT_EQ(Ask("error"), std::string("error rgb(255,77,77) ") + LocalizeText(row.text_key, kLanguageEnglish))
        << browser_.Tail() << server_->Output();
  }
  // A second wrong password throttles the ID: even the right one waits,
  // and the page counts the wait down.
  ASSERT_EQ(Ask(std::string("connect ") + kHostId + " wrong2"), "submitted");
  EXPECT_EQ(Ask("error"), std::string("error rgb(255,77,77) ") + LocalizeText("reinput_password", kLanguageEnglish));
  ASSERT_EQ(Ask(std::string("connect ") + kHostId + " " + kHostPassword), "submitted");
  const std::string throttled = Ask("error");
  const std::string wait = LocalizeText("connection_retry_after", kLanguageEnglish);
  const std::string prefix = std::string("error rgb(255,77,77) ") +
                             LocalizeText("connection_auth_throttled", kLanguageEnglish) + "\\n" +
                             wait.substr(0, wait.find("%d"));
  EXPECT_EQ(throttled.rfind(prefix, 0), 0u) << throttled << "\n" << server_->Output();
  // Once the wait is over, the right one gets in.
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    return Ask("error") == std::string("error rgb(255,77,77) ") + LocalizeText("connection_auth_throttled",
                                                                                kLanguageEnglish);
  }, 10s)) << browser_.Tail();
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  EXPECT_EQ(Ask("disconnect"), "card ");
}

// The signalling server goes away and comes back: the page says so and
// logs in again by itself, and a person then gets in as before.
TEST_F(BrowserControllerProgramTest, ThePageLogsInAgainWhenTheSignallingServerComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartHost(false));
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  const std::string connected = "signal " + LocalizeText("signal_connected", kLanguageEnglish);
  ASSERT_TRUE(host_.WaitWhileTicking([&] { return Ask("signal") == connected; }, 20s)) << browser_.Tail();
  server_->Kill();
  const std::string reconnecting = LocalizeText("signal_reconnecting", kLanguageEnglish);
  std::string said;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    said = Ask("signal");
    return said.find(reconnecting) != std::string::npos;
  }, 20s)) << said;
  std::string error;
  ASSERT_TRUE(server_->Restart(&error)) << error;
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return Ask("signal") == connected; }, 40s)) << browser_.Tail();
  ASSERT_TRUE(host_.WaitWhileTicking([&] {
    return server_->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
  }, 60s)) << server_->Output();
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
}

// Text copied on either side is pasted on the other.
TEST_F(BrowserControllerProgramTest, ClipboardTextGoesBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));

  // Copied in the browser, sent with the page's button, pasted on the host.
  const std::string from_browser = "from the browser \xE2\x9C\x93 and back";
  ASSERT_EQ(Ask("clipboard-set " + from_browser), "set");
  EXPECT_EQ(Ask("clipboard-send"), "notice " + LocalizeText("web_clipboard_sent", kLanguageEnglish))
      << browser_.Tail() << host_.Log();
  std::string pasted;
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return (pasted = testing::PasteOn(box_)) == from_browser; }, 10s))
      << pasted;

  // Copied on the host: it is on the browser's clipboard.
  testing::BoxClipboard copies;
  const std::string from_host = "copied on the host 12345";
  ASSERT_TRUE(copies.Copy(box_, from_host));
  std::string held;
  EXPECT_TRUE(host_.WaitWhileTicking([&] { return (held = Ask("clipboard-get")) == "clipboard " + from_host; }, 20s))
      << held << "\n" << browser_.Tail() << host_.Log();
  // And the copy button fetches it again.
  ASSERT_EQ(Ask("clipboard-set something else"), "set");
  EXPECT_EQ(Ask("clipboard-copy"), "notice " + LocalizeText("local_id_copied_to_clipboard", kLanguageEnglish));
  EXPECT_EQ(Ask("clipboard-get"), "clipboard " + from_host);
}

// A host with clipboard sync off refuses both ways, and the page says so.
TEST_F(BrowserControllerProgramTest, AHostWithClipboardSyncOffRefusesAndThePageSaysSo) {
  clipboard_sync_ = false;
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  const std::string refused = "notice " + LocalizeText("web_clipboard_refused", kLanguageEnglish);
  ASSERT_EQ(Ask("clipboard-set not for the host"), "set");
  EXPECT_EQ(Ask("clipboard-send"), refused) << browser_.Tail() << host_.Log();
  EXPECT_EQ(Ask("clipboard-copy"), refused) << browser_.Tail();
  EXPECT_NE(testing::PasteOn(box_), "not for the host");
}

// Files both ways, byte for byte, and a cancel halfway that leaves no part
// of the file on either side.
TEST_F(BrowserControllerProgramTest, FilesGoBothWaysAndACancelHalfwayLeavesNothingBehind) {
  // Large enough that a cancel at its half is still halfway when it lands.
  constexpr size_t kBigFile = 64 << 20;
  const std::string host_file = RandomBytes(3 << 20, 1);
  const std::string big_host_file = RandomBytes(kBigFile, 2);
  WriteFile(host_.home() / "report.bin", host_file);
  WriteFile(host_.home() / "large.bin", big_host_file);
  const fs::path upload = scratch_ / "from-browser.bin";
  const fs::path big_upload = scratch_ / "big-from-browser.bin";
  WriteFile(upload, RandomBytes((5 << 20) + 123, 3));
  WriteFile(big_upload, RandomBytes(kBigFile, 4));
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(StartBrowser());
  ASSERT_NO_FATAL_FAILURE(Connect(kHostId, kHostPassword));
  ASSERT_EQ(Ask("files"), "files " + fs::canonical(host_.home()).string()) << browser_.Tail();

  // Down: the file the browser saved is the host's.
  const std::vector<std::string> downloaded = Words(Ask("download report.bin"));
  ASSERT_EQ(downloaded.size(), 3u) << browser_.Tail() << host_.Log();
  ASSERT_EQ(downloaded[0], "downloaded") << browser_.Tail();
  EXPECT_EQ(Sha256(ReadFile(downloaded[2])), Sha256(host_file));

  // Up: into the folder shown.
  EXPECT_EQ(Ask("upload " + upload.string()), "uploaded completed") << browser_.Tail() << host_.Log();
  EXPECT_EQ(Sha256(ReadFile(host_.home() / "from-browser.bin")), Sha256(ReadFile(upload)));

  // A download cancelled halfway saves nothing.
  EXPECT_EQ(Ask("download-cancel large.bin " + std::to_string(kBigFile / 2)), "cancelled cancelled 0")
      << browser_.Tail();

  // A cancelled upload leaves nothing on the host, not even its partial file.
  EXPECT_EQ(Ask("upload-cancel " + big_upload.string() + " " + std::to_string(kBigFile / 2)), "cancelled cancelled")
      << browser_.Tail();
  std::vector<std::string> left;
  EXPECT_TRUE(host_.WaitWhileTicking([&] {
    left.clear();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(host_.home())) {
      const std::string name = entry.path().filename().string();
      if (name.find("big-from-browser") != std::string::npos || name.rfind(".brennvale-", 0) == 0) {
        left.push_back(entry.path().string());
      }
    }
    return left.empty();
  }, 20s)) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace brennvale
