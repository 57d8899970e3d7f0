// Two installations of the built program on one LAN and nothing else: each
// in a box of its own (mount namespace, home, Xvfb, session bus with
// gnome-keyring) whose program runs in a network namespace of its own, the
// two joined by a veth pair named lan0, so their announcements and
// connections stay between them. On each, a person switches IP direct on in
// the settings page and saves; the host's home page then shows its LAN
// address and access password (read as a screen reader reads them), and the
// controller's user types that address into the connect page: the prompt
// shows the host's key at first contact, takes the password, and a stream
// window shows the host's desktop live; the controller's recent list then
// shows the host and the host's incoming history the controller, each by
// the name the other reported, also after both start again. A host's user
// moves its LAN listener to another port on the home page. And one
// installation, switched the same way, whose LAN port is attacked from the
// other side of lan0.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "runtime/testing/lan_listener_attacks.h"
#include "testing/desktop_services.h"
#include "testing/network_namespace.h"
#include "testing/process_stats.h"
#include "testing/scoped_env.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/program_session.h"
#include "tests/program/testing/screen_elements.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;

constexpr int kScreenWidth = ProgramSession::kScreenWidth, kScreenHeight = ProgramSession::kScreenHeight;
constexpr char kHostAddress[] = "10.79.0.1";
constexpr char kControllerAddress[] = "10.79.0.2";
// Two more addresses on the test's side of lan0, for the LAN attacks.
constexpr char kAttackerAddress[] = "10.79.0.3";
constexpr char kNeighbourAddress[] = "10.79.0.4";
// The home page's password row and its eye, relative to the main window.
constexpr int kEyeX = 765, kPasswordRowY = 311;
constexpr uint32_t kIdColour = 0x111827;
constexpr char kFirstContact[] =
    "First connection to this device. Verify the public key fingerprint below and enter the password.";

// Keeps `shot` in $BV_UI_SCREENSHOT_DIR when set; says where.
std::string SaveShot(const ui::Image& shot, const std::string& name) {
  const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR");
  if (!dir) return "";
  ui::testing::WritePng(shot, std::string(dir) + "/" + name);
  return " (" + std::string(dir) + "/" + name + ")";
}

bool IsAccessPassword(const std::string& text) {
  if (text.size() != 6) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

class LanProgramTest : public ::testing::Test {
 protected:
  using Element = testing::ScreenElement;
  struct Installation {
    ProgramSession session;
    InstallationBox box;
    ShownWindow main;
  };

  void SetUp() override {
    if (const std::string why = testing::NamespaceSupportProblem(); !why.empty()) GTEST_SKIP() << why;
    host_ns_ = std::make_unique<testing::NetworkNamespace>("bvlanhost");
    controller_ns_ = std::make_unique<testing::NetworkNamespace>("bvlanctl");
    ASSERT_TRUE(host_ns_->ok() && controller_ns_->ok());
    ASSERT_TRUE(testing::LinkNamespaces(*host_ns_, "lan0", std::string(kHostAddress) + "/24", *controller_ns_, "lan0",
                                        std::string(kControllerAddress) + "/24"));
  }
  void TearDown() override {
    controller_.box.Stop();
    host_.box.Stop();
    controller_ns_.reset();
    host_ns_.reset();
  }

  // A first start with IP direct off and no signalling server of its own:
  // in its namespace the program reaches nothing but the other one.
  void Start(Installation& installation, const testing::NetworkNamespace& ns, const std::string& instance) {
    const std::filesystem::path config_path = installation.session.home() / ".cache" / "Tolvaren" / "config.ini";
    std::filesystem::create_directories(config_path.parent_path());
    {
      ConfigCenter config(config_path);
      config.Load();
      ASSERT_EQ(config.SetLanguage(1), 0);  // English
      ASSERT_EQ(config.SetVideoEncodeFormat(3), 0);
      ASSERT_EQ(config.SetIpDirect(false, false), 0);
    }
    InstallationBox::Options options;
    options.home = installation.session.home().string();
    options.program = BRENNVALE_EXE;
    options.instance = instance;
    options.width = kScreenWidth;
    options.height = kScreenHeight;
    options.screen_reader = true;
    options.netns = ns.name();
    ASSERT_EQ(installation.box.Start(options), "");
    installation.session.AdoptProgram(installation.box.program_pid(),
                                      [&box = installation.box] { return box.ProgramExitStatus(); });
    UseDisplay(installation);
    ASSERT_EQ(installation.session.WaitForMainWindow(&installation.main), "");
  }
  static void UseDisplay(const Installation& installation) {
    setenv("DISPLAY", installation.box.display().c_str(), 1);
  }

  static std::vector<Element> ElementsOf(InstallationBox& box) { return testing::ScreenElementsOf(box, BV_ATSPI_LABELS); }
  static std::string Dump(InstallationBox& box) { return testing::ScreenElementsText(ElementsOf(box)); }
  // The first shown element that `match` accepts, once there is one.
  static bool WaitFor(Installation& installation, const std::function<bool(const Element&)>& match, Element* found,
                      std::chrono::seconds limit = 20s) {
    return installation.session.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(installation.box)) {
        if (match(e)) {
          *found = e;
          return true;
        }
      }
      return false;
    }, limit);
  }
  static bool WaitForNamed(Installation& installation, const std::string& role, const std::string& name,
                           Element* found, std::chrono::seconds limit = 20s) {
    return installation.session.WaitWhileTicking(
        [&] { return testing::FindScreenElement(ElementsOf(installation.box), role, name, found); }, limit);
  }

  // What a person does: opens the settings page, scrolls to the network
  // section, picks "IP direct only" in the connection-mode row and saves;
  // the page closes once it is stored and applied.
  void SwitchIpDirectOn(Installation& installation) {
    UseDisplay(installation);
    const ShownWindow& main = installation.main;
    Element entry;
    ASSERT_TRUE(WaitForNamed(installation, "label", "Settings", &entry, 30s)) << Dump(installation.box);
    // The page is open once its Save button shows; a click the window did
    // not take yet is clicked again, as a person would. A loaded machine
    // takes seconds to draw the page: clicking again too soon closes it.
    Element save;
    for (int click = 0; click < 2 && save.width == 0; ++click) {
      ASSERT_TRUE(ui::testing::ClickAt(entry.cx(), entry.cy()));
      WaitForNamed(installation, "push button", "Save", &save, 20s);
    }
    ASSERT_GT(save.width, 0) << "the settings page did not open\n" << Dump(installation.box);
    Element row;
    ASSERT_TRUE(installation.session.WaitWhileTicking([&] {
      row = Element{};
      for (const Element& e : ElementsOf(installation.box)) {
        if (e.role == "label" && e.name == "Connection mode") row = e;
      }
      // In view inside the page (between its title and its footer).
      if (row.width > 0 && row.y > main.y + 120 && row.y + row.height < main.y + main.height - 110) return true;
      const int down = row.width > 0 && row.y <= main.y + 120 ? -3 : 3;
      ui::testing::TurnWheel(main.x + main.width / 2, main.y + main.height / 2, down);
      return false;
    }, 30s)) << Dump(installation.box);
    Element mode;
    ASSERT_TRUE(WaitFor(installation, [&](const Element& e) {
      return e.role == "combo box" && e.y >= row.y - 8 && e.y < row.y + row.height;
    }, &mode)) << Dump(installation.box);
    // The box's caption: the mode it shows.
    const auto shows = [&](const std::string& caption) {
      return [&, caption](const Element& e) {
        return e.role == "label" && e.name == caption && e.y == mode.y && e.x > mode.x && e.x < mode.x + mode.width;
      };
    };
    Element shown;
    EXPECT_TRUE(WaitFor(installation, shows("ID connections only"), &shown, 10s))
        << "the row shows the stored mode\n" << Dump(installation.box);
    ASSERT_TRUE(ui::testing::ClickAt(mode.cx(), mode.cy()));
    Element only;
    ASSERT_TRUE(WaitForNamed(installation, "list item", "IP direct only", &only)) << Dump(installation.box);
    ASSERT_TRUE(ui::testing::ClickAt(only.cx(), only.cy()));
    // The pick stays on the row while the program ticks.
    ASSERT_TRUE(WaitFor(installation, shows("IP direct only"), &shown)) << Dump(installation.box);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WaitFor(installation, shows("IP direct only"), &shown, 2s)) << "a tick put the stored mode back";
    }
    ASSERT_TRUE(WaitForNamed(installation, "push button", "Save", &save)) << Dump(installation.box);
    ASSERT_TRUE(ui::testing::ClickAt(save.cx(), save.cy()));
    EXPECT_TRUE(installation.session.WaitWhileTicking([&] {
      for (const Element& e : ElementsOf(installation.box)) {
        if (e.role == "push button" && e.name == "Save") return false;
      }
      return true;
    }, 20s)) << "the page stays open: " << Dump(installation.box) << installation.session.Log();
  }

  // The home page's LAN address (this machine's address on lan0 and the
  // listener's port, under its caption) and, after the eye, its access
  // password, as a screen reader reads them.
  void ReadLanAccess(Installation& installation, Element* address, Element* password) {
    UseDisplay(installation);
    Element caption;
    ASSERT_TRUE(WaitForNamed(installation, "label", "LAN address", &caption, 30s))
        << Dump(installation.box) << installation.session.Log();
    ASSERT_TRUE(WaitFor(installation, [&](const Element& e) {
      return e.role == "label" && e.name.rfind(std::string(kHostAddress) + ":", 0) == 0;
    }, address, 30s)) << Dump(installation.box) << installation.session.Log();
    EXPECT_GT(address->y, caption.y) << "the address stands under its caption";
    EXPECT_GT(LanPort(*address), 0) << address->name;
    const ShownWindow& main = installation.main;
    ASSERT_TRUE(ui::testing::ClickAt(main.x + kEyeX, main.y + kPasswordRowY));
    ASSERT_TRUE(WaitFor(installation, [&](const Element& e) {
      return e.role == "label" && IsAccessPassword(e.name) && std::abs(e.cy() - (main.y + kPasswordRowY)) < 24;
    }, password, 20s)) << Dump(installation.box);
  }
  // The record file whose name begins with `prefix` in the installation's
  // history folders; not an object when there is none.
  static nlohmann::json RecordNamed(Installation& installation, const std::string& prefix) {
    std::error_code error;
    const std::filesystem::path cache = installation.session.home() / ".cache" / "Tolvaren";
    for (auto it = std::filesystem::recursive_directory_iterator(cache, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      const std::filesystem::path& path = it->path();
      if (path.extension() != ".json" || path.filename().string().rfind(prefix, 0) != 0) continue;
      std::ifstream in(path);
      nlohmann::json record = nlohmann::json::parse(in, nullptr, false);
      if (record.is_object()) return record;
    }
    return nlohmann::json();
  }
  // An entry of the main window's device list, as a screen reader reads it:
  // its name, and right under it the line `detail` accepts (the row's status
  // or the card's subtitle).
  static bool ShowsEntry(Installation& installation, const std::string& name,
                         const std::function<bool(const std::string&)>& detail) {
    return installation.session.WaitWhileTicking([&] {
      const std::vector<Element> elements = ElementsOf(installation.box);
      for (const Element& line : elements) {
        if (line.role != "label" || !detail(line.name)) continue;
        for (const Element& e : elements) {
          if (e.role == "label" && e.name == name && line.y - e.y >= 10 && line.y - e.y <= 40 &&
              std::abs(e.x - line.x) <= 20)
            return true;
        }
      }
      return false;
    }, 20s);
  }
  // The controller's recent list shows the host by `name`, above the key of
  // its record.
  void ExpectHostInRecentList(const std::string& name, const std::string& key, const char* shot) {
    UseDisplay(controller_);
    EXPECT_TRUE(ShowsEntry(controller_, name, [&](const std::string& text) { return text.rfind(key, 0) == 0; }))
        << key << " named " << name << " is not in the controller's recent list\n" << Dump(controller_.box)
        << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), shot);
  }
  // The host's user switches its list to "Incoming": the controller shows by
  // `name`, with the time it connected ("%Y-%m-%d %H:%M") under it.
  void ExpectControllerInHostsHistory(const std::string& name, const char* shot) {
    UseDisplay(host_);
    Element in, incoming;
    ASSERT_TRUE(WaitForNamed(host_, "label", "In", &in)) << Dump(host_.box);
    ASSERT_TRUE(ui::testing::ClickAt(in.cx(), in.cy()));
    ASSERT_TRUE(WaitForNamed(host_, "label", "Incoming", &incoming))
        << Dump(host_.box) << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), shot);
    EXPECT_TRUE(ShowsEntry(host_, name, [](const std::string& text) {
      return text.size() == 16 && std::isdigit(static_cast<unsigned char>(text[0])) && text[4] == '-' &&
             text[7] == '-' && text[10] == ' ' && text[13] == ':';
    })) << "the controller is not in the host's history\n" << Dump(host_.box)
        << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), shot);
    SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), shot);
  }

  // The controller's user types `endpoint` into the connect page (in IP
  // mode) and presses Return.
  void DialFromConnectPage(const std::string& endpoint) {
    UseDisplay(controller_);
    const ShownWindow& main = controller_.main;
    ASSERT_TRUE(controller_.session.WaitWhileTicking([&] { return controller_.session.ConnectPageShown(main); }, 20s));
    ASSERT_TRUE(ui::testing::ClickAt(main.x + ProgramSession::kIdFieldX, main.y + ProgramSession::kIdFieldY));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
    ASSERT_TRUE(ui::testing::TypeText(endpoint));
    ASSERT_TRUE(ui::testing::PressKey("Return"));
  }
  static int LanPort(const Element& address) {
    return std::atoi(address.name.c_str() + std::string(kHostAddress).size() + 1);
  }

  std::unique_ptr<testing::NetworkNamespace> host_ns_, controller_ns_;
  Installation host_, controller_;
};

TEST_F(LanProgramTest, IpDirectSwitchedOnInTheSettingsPageLetsAControllerInByTheHostsLanAddress) {
  ASSERT_NO_FATAL_FAILURE(Start(host_, *host_ns_, "BvLanHost"));
  ASSERT_NO_FATAL_FAILURE(Start(controller_, *controller_ns_, "BvLanController"));

  // Neither serves or dials the LAN before the switch.
  EXPECT_EQ(host_.session.Log().find("LAN dial"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(host_));

  // The host's home page: its LAN address (this machine's address on lan0
  // and the listener's port) and, after the eye, its access password.
  Element address, password;
  ASSERT_NO_FATAL_FAILURE(ReadLanAccess(host_, &address, &password));
  const std::string endpoint = address.name;
  // On the screen: the address in the ID's colour, not the placeholder's.
  const ui::Image home = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
  SaveShot(home, "lan_host_home.png");
  EXPECT_TRUE(ui::testing::FindColour(home, address.x, address.y, address.x + address.width,
                                      address.y + address.height, kIdColour, 12, 3)
                  .found());

  // The controller switches IP direct on too; its connect page then takes
  // an address.
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(controller_));
  ASSERT_TRUE(host_.box.Send("probe"));
  ASSERT_TRUE(host_.box.WaitForLine("probe ready", 20s)) << host_.box.Output();
  ASSERT_NO_FATAL_FAILURE(DialFromConnectPage(endpoint));
  const ShownWindow& main = controller_.main;

  // A host on this network is asked without the password first: its key
  // comes back and the prompt shows it for the user to check; the password
  // typed under it goes to that key only, and gets in.
  Element first_contact;
  ASSERT_TRUE(WaitFor(controller_, [&](const Element& e) { return e.name.rfind(kFirstContact, 0) == 0; },
                      &first_contact, 40s))
      << Dump(controller_.box) << controller_.session.Log()
      << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_no_first_contact.png");
  // The host's key follows the sentence: 64 hex digits.
  std::string fingerprint;
  for (const char c : first_contact.name.substr(sizeof kFirstContact - 1))
    if (c != ' ') fingerprint += c;
  EXPECT_EQ(fingerprint.size(), 64u) << first_contact.name;
  for (const char c : fingerprint) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << fingerprint;
  EXPECT_EQ(controller_.session.WindowsOf().size(), 1u) << "nothing is open before the password";
  ui::testing::Box card;
  ASSERT_EQ(controller_.session.WaitForPromptCard(main, &card), "");
  SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_first_contact.png");
  ASSERT_EQ(ProgramSession::EnterPassword(main, card, password.name), "");

  ShownWindow stream;
  ASSERT_EQ(controller_.session.WaitForStreamWindow(main, &stream), "")
      << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_no_stream.png")
      << controller_.session.Log() << host_.session.Log();
  // Its title names the host by the address typed, not by the session's key.
  std::string title;
  ASSERT_EQ(testing::RunCommand({"xdotool", "getwindowname", stream.id}, &title, 10s), 0);
  while (!title.empty() && title.back() == '\n') title.pop_back();
  EXPECT_EQ(title.rfind("Tolvaren \u2014 ", 0), 0u) << title;
  EXPECT_NE(title.find(endpoint), std::string::npos) << title;
  EXPECT_EQ(title.find("lan/"), std::string::npos) << title;
  // The host's probe, with its frame number advancing.
  const auto read_frame = [&] {
    for (const ShownWindow& w : controller_.session.WindowsOf()) {
      if (w.id == stream.id) stream = w;
    }
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    const testing::ProbePicture picture = testing::FindProbePicture(
        shot, stream.x, stream.y, stream.x + stream.width, stream.y + stream.height, kScreenWidth, kScreenHeight);
    return testing::ReadProbeFrame(shot, picture);
  };
  int first = -1, later = -1;
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return (first = read_frame()) >= 0; }, 40s))
      << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_stream.png") << controller_.session.Log();
  EXPECT_TRUE(controller_.session.WaitWhileTicking([&] { return (later = read_frame()) > first; }, 30s))
      << first << " then " << later;

  // Both remember the session. The controller's recent list (the connect
  // page in IP mode lists its LAN connections) shows the host by the name
  // it reported, above the key of the record kept for the address typed.
  char machine[256] = {};
  ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
  const std::string host_name = machine;
  nlohmann::json host_record;
  ASSERT_TRUE(controller_.session.WaitWhileTicking([&] {
    host_record = RecordNamed(controller_, "lan-");
    return host_record.is_object();
  }, 20s)) << "the controller kept no LAN record";
  EXPECT_EQ(host_record["lan"].value("address", ""), kHostAddress) << host_record.dump();
  EXPECT_EQ(host_record["lan"].value("port", 0), LanPort(address)) << host_record.dump();
  const std::string host_key = host_record["remote_id"].get<std::string>();
  ExpectHostInRecentList(host_name, host_key, "lan_controller_recent.png");

  // The host's incoming history (the list's switch to "Incoming") shows the
  // controller by the name it reported, with the time it connected, and
  // keeps it under the address it came from.
  nlohmann::json controller_record;
  ASSERT_TRUE(host_.session.WaitWhileTicking([&] {
    controller_record = RecordNamed(host_, "incoming-");
    return controller_record.is_object();
  }, 20s)) << "the host kept no incoming record";
  EXPECT_EQ(controller_record.value("kind", ""), "incoming_lan") << controller_record.dump();
  EXPECT_EQ(controller_record.value("controller_id", ""), kControllerAddress) << controller_record.dump();
  // The probe goes, so that the host's main window takes the click.
  ASSERT_TRUE(host_.box.Send("probe_off"));
  ASSERT_TRUE(host_.box.WaitForLine("probe off", 20s)) << host_.box.Output();
  ASSERT_NO_FATAL_FAILURE(ExpectControllerInHostsHistory(host_name, "lan_host_history.png"));

  // Both quit and start again in their homes. Each starts with IP direct
  // off, as every start does; switched on again, each list still shows the
  // other, read back from what the last run stored.
  for (Installation* installation : {&controller_, &host_}) {
    UseDisplay(*installation);
    const pid_t restarted = installation->box.Restart();
    ASSERT_GT(restarted, 0) << installation->box.Output();
    installation->session.AdoptProgram(restarted, [&box = installation->box] { return box.ProgramExitStatus(); });
    ASSERT_EQ(installation->session.WaitForMainWindow(&installation->main), "");
    ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(*installation));
  }
  ExpectHostInRecentList(host_name, host_key, "lan_controller_recent_restarted.png");
  ASSERT_NO_FATAL_FAILURE(ExpectControllerInHostsHistory(host_name, "lan_host_restarted.png"));
  UseDisplay(controller_);

  for (Installation* installation : {&controller_, &host_}) EXPECT_TRUE(installation->box.Send("quit"));
  for (Installation* installation : {&controller_, &host_})
    EXPECT_TRUE(installation->box.WaitForLine("program_exit ", 30s)) << installation->box.Output();
}

// A person moves the host's LAN listener to another port from the home
// page: in IP mode the local desktop card has the port field; the new port
// typed there and Return applied, the card's LAN address gives it, a
// controller's dial there reaches the host, and the old port is closed.
TEST_F(LanProgramTest, APortTypedOnTheHomePageMovesTheListenerThereAndClosesTheOldOne) {
  ASSERT_NO_FATAL_FAILURE(Start(host_, *host_ns_, "BvLanPortHost"));
  ASSERT_NO_FATAL_FAILURE(Start(controller_, *controller_ns_, "BvLanPortController"));
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(host_));
  Element address, password;
  ASSERT_NO_FATAL_FAILURE(ReadLanAccess(host_, &address, &password));
  const int old_port = LanPort(address);
  const int new_port = old_port == 52999 ? 52998 : 52999;
  // Whether a connection from the controller's side of lan0 reaches `port`.
  const auto reaches = [&](int port) {
    bool connected = false;
    controller_ns_->Run([&] {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, kHostAddress, &to.sin_addr);
      connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      if (fd >= 0) close(fd);
    });
    return connected;
  };
  ASSERT_TRUE(reaches(old_port)) << "the listener is not on its port " << old_port;

  Element field;
  ASSERT_TRUE(WaitFor(host_, [](const Element& e) { return e.name == "LAN port"; }, &field))
      << "no port field on the home page\n" << Dump(host_.box);
  ASSERT_TRUE(ui::testing::ClickAt(field.cx(), field.cy()));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
  ASSERT_TRUE(ui::testing::TypeText(std::to_string(new_port)));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
  const std::string moved = std::string(kHostAddress) + ":" + std::to_string(new_port);
  Element shown;
  ASSERT_TRUE(WaitFor(host_, [&](const Element& e) { return e.role == "label" && e.name == moved; }, &shown, 30s))
      << "the card does not give " << moved << "\n" << Dump(host_.box) << host_.session.Log();
  SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_port_moved.png");
  EXPECT_TRUE(host_.session.WaitWhileTicking([&] { return reaches(new_port) && !reaches(old_port); }, 20s))
      << "new port reached: " << reaches(new_port) << ", old port reached: " << reaches(old_port) << "\n"
      << host_.session.Log();

  // The controller dials the new endpoint: the host answers with its key.
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(controller_));
  ASSERT_NO_FATAL_FAILURE(DialFromConnectPage(moved));
  Element first_contact;
  EXPECT_TRUE(WaitFor(controller_, [&](const Element& e) { return e.name.rfind(kFirstContact, 0) == 0; },
                      &first_contact, 40s))
      << Dump(controller_.box) << controller_.session.Log() << host_.session.Log();

  for (Installation* installation : {&controller_, &host_}) EXPECT_TRUE(installation->box.Send("quit"));
  for (Installation* installation : {&controller_, &host_})
    EXPECT_TRUE(installation->box.WaitForLine("program_exit ", 30s)) << installation->box.Output();
}

TEST_F(LanProgramTest, AStoredPortAnotherProgramTookIsReportedOnTheScreenAndTakenBackOnceFree) {
  // A person switched IP direct on; the listener's port is kept for the
  // next time (each start begins with IP direct off).
  ASSERT_NO_FATAL_FAILURE(Start(host_, *host_ns_, "BvLanHost"));
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(host_));
  Element address, password;
  ASSERT_NO_FATAL_FAILURE(ReadLanAccess(host_, &address, &password));
  const int port = LanPort(address);
  ASSERT_TRUE(host_.box.Send("quit"));
  ASSERT_TRUE(host_.box.WaitForLine("program_exit ", 30s)) << host_.box.Output();

  // While it is off, another program takes that port on the loopback
  // interface of the same machine.
  struct Holder {
    int fd = -1;
    void Release() {
      if (fd >= 0) close(std::exchange(fd, -1));
    }
    ~Holder() { Release(); }
  } holder;
  int error = 0;
  host_ns_->Run([&] {
    holder.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (holder.fd < 0 || bind(holder.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        listen(holder.fd, 4) != 0) {
      error = errno;
      holder.Release();
    }
  });
  ASSERT_GE(holder.fd, 0) << std::strerror(error);
  const pid_t pid = host_.box.StartAgain();
  ASSERT_GT(pid, 0) << host_.box.Output();
  host_.session.AdoptProgram(pid);
  UseDisplay(host_);
  ASSERT_EQ(host_.session.WaitForMainWindow(&host_.main), "");
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(host_));

  // The listener fails after the page has closed; the LAN error dialog
  // comes up by itself: the listener's address with that port, what went
  // wrong and Confirm.
  const std::string in_use = "This port is in use. Choose another port. Your previous settings are unchanged.";
  const std::string where = "[::]:" + std::to_string(port);
  Element shown_where, said, ok;
  ASSERT_TRUE(WaitForNamed(host_, "", where, &shown_where, 30s))
      << Dump(host_.box) << host_.session.Log()
      << SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_port_taken.png");
  EXPECT_TRUE(WaitFor(host_, [&](const Element& e) {
    return e.name == in_use && e.y > shown_where.y && e.y < shown_where.y + 120;
  }, &said, 10s)) << Dump(host_.box);
  ASSERT_TRUE(WaitForNamed(host_, "push button", "Confirm", &ok)) << Dump(host_.box);
  SaveShot(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), "lan_port_taken.png");
  ASSERT_TRUE(ui::testing::ClickAt(ok.cx(), ok.cy()));
  EXPECT_TRUE(host_.session.WaitWhileTicking([&] {
    for (const Element& e : ElementsOf(host_.box)) {
      if (e.name == where) return false;
    }
    return true;
  }, 10s)) << "the dialog stays open: " << Dump(host_.box);
  // The status bar keeps saying why nothing listens.
  const auto status_says = [&](const std::string& text) {
    for (const Element& e : ElementsOf(host_.box)) {
      if (e.name.find(text) != std::string::npos && e.y > host_.main.y + host_.main.height - 40) return true;
    }
    return false;
  };
  EXPECT_TRUE(host_.session.WaitWhileTicking([&] { return status_says(in_use); }, 10s)) << Dump(host_.box);

  // The other program lets the port go: within the listener's next tries
  // the home page shows the address with the same port again, and the
  // status bar no longer names the failure.
  holder.Release();
  Element back;
  EXPECT_TRUE(WaitForNamed(host_, "label", address.name, &back, 20s)) << Dump(host_.box) << host_.session.Log();
  EXPECT_TRUE(host_.session.WaitWhileTicking([&] { return !status_says(in_use); }, 10s)) << Dump(host_.box);
  // Reported once, though the listener failed on every try until then.
  const std::string log = host_.session.Log();
  const std::string reported = "LAN listener on " + where + " failed: LanPortInUse";
  const size_t first = log.find(reported);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(reported, first + 1), std::string::npos) << log;
  EXPECT_TRUE(host_.box.Send("quit"));
  EXPECT_TRUE(host_.session.WaitWhileTicking([&] {
    const std::vector<std::string> lines = host_.box.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.rfind("program_exit ", 0) == 0; }) == 2;
  }, 30s)) << host_.box.Output();
}

// One installation of the built program, switched to IP direct in its
// settings page, under the LAN listener attacks
// (runtime/testing/lan_listener_attacks.h) sent from the test's side of
// lan0 to the port its home page shows; after each, the password its home
// page shows still gets a controller in, and the program's resident memory
// stays bounded.
class LanProgramAbuseTest : public LanProgramTest {};

TEST_F(LanProgramAbuseTest, AttacksOnTheProgramsLanPortAreRefusedAndLeaveItServing) {
  for (const char* address : {kAttackerAddress, kNeighbourAddress}) {
    ASSERT_TRUE(controller_ns_->Ip({"addr", "add", std::string(address) + "/24", "dev", "lan0"}));
  }
  {
    // ASan keeps freed memory aside (256 MiB by default) before reusing it,
    // which would read as growth; the program's own use is what counts here.
    const char* asan = getenv("ASAN_OPTIONS");
    testing::ScopedEnv quarantine(
        "ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=16");
    ASSERT_NO_FATAL_FAILURE(Start(host_, *host_ns_, "BvLanAbuseHost"));
  }
  ASSERT_GT(testing::ResidentKib(host_.box.program_pid()), 0) << "the program's /proc is out of reach";
  ASSERT_NO_FATAL_FAILURE(SwitchIpDirectOn(host_));
  Element address, password;
  ASSERT_NO_FATAL_FAILURE(ReadLanAccess(host_, &address, &password));

  testing::LanAttackTarget target;
  target.attacker_ns = controller_ns_.get();
  target.host = kHostAddress;
  target.port = static_cast<uint16_t>(LanPort(address));
  target.password = password.name;
  target.controller = kControllerAddress;
  target.attacker = kAttackerAddress;
  target.neighbour = kNeighbourAddress;
  target.host_pid = host_.box.program_pid();
  target.host_tail = [this] { return host_.session.Log(); };
  testing::LanListenerAttacks attacks(target);
  ASSERT_NO_FATAL_FAILURE(attacks.Handshakes());
  ASSERT_NO_FATAL_FAILURE(attacks.BeforeThePassword());
  ASSERT_NO_FATAL_FAILURE(attacks.IdleConnectionsFromOneAddress());
  ASSERT_NO_FATAL_FAILURE(attacks.PasswordGuessing());

  // What a neighbour on lan0 hears the program announce names its platform.
  const std::string datagram = testing::HeardLanAnnouncement(*controller_ns_, 15s);
  const nlohmann::json announcement = nlohmann::json::parse(datagram, nullptr, false);
  ASSERT_TRUE(announcement.is_object()) << "heard: " << datagram << "\n" << host_.session.Log();
  EXPECT_EQ(announcement.value("platform", ""), "linux") << datagram;
  EXPECT_EQ(announcement.value("port", 0), target.port) << datagram;

  // The program is still whole and ends when asked.
  EXPECT_TRUE(host_.box.Send("quit"));
  EXPECT_TRUE(host_.box.WaitForLine("program_exit ", 30s)) << host_.box.Output();
}

}  // namespace
}  // namespace brennvale
