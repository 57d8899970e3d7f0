// Generated classes over the UI toolkit's Node runtime, with real windows
// under Xvfb. Runs inside the GUI host (see node_test_main.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "gui/ui/runtime_test_window.h"
#include "gui/ui_runtime/node_backend.h"
#include "gui/ui_runtime/node_main_loop.h"
#include "gui/ui_runtime/node_runtime_bindings.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PixelProbe;
using testing::PumpUntil;
using testing::WaitForPixels;

// Below the key area's text, nothing but the window's background.
constexpr PixelProbe kBackground{300, 170, 0xF8FAFC, "window background"};

// Builds a fresh, writable vector from the constant table at each call, so a test can replace
// single entries by index, as ChineseSeparatorIsEmpty does, without changing what the other tests
// get.
std::vector<SharedString> EnglishTexts() {
  return {testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()};
}

// Googletest constructs a new fixture object for each test, so each one starts with its own window
// and with the markup's default values. Nothing that one test writes to window_ is there for the
// next.
class NodeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies dereference
    // InstalledNodeRuntime() and window_ without checking them again.
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    ASSERT_NE(window_, nullptr);
  }
  // Created when the fixture is constructed, before SetUp checks it. A test may drop it early:
  // NoCallbackAfterItsWindowIsGone resets it from inside a callback, and window_ is null from then
  // on.
  std::shared_ptr<RuntimeTestWindow> window_ = RuntimeTestWindow::create();
};

// Reads one scope of the runtime's own view of the compiled component.
ScopeDescription RuntimeScope(const std::string& global) {
  // An empty global name stands for the component itself, whose three lists are plain properties
  // of the definition. For a named global the same lists come from methods that take the name as
  // their argument.
  const NodeRuntime& rt = *InstalledNodeRuntime();
  napi_env env = rt.env;
  napi_value defs, def;
  napi_get_reference_value(env, rt.definitions, &defs);
  napi_get_named_property(env, defs, "RuntimeTestWindow", &def);
  // Passes the definition as the receiver, so the JavaScript method runs with the component's
  // definition as its "this", and hands it the global's name as the single argument.
  auto call = [&](const char* method) {
    napi_value fn, result, arg;
    napi_get_named_property(env, def, method, &fn);
    napi_create_string_utf8(env, global.c_str(), global.size(), &arg);
    napi_call_function(env, def, fn, 1, &arg, &result);
    return result;
  };
  auto get = [&](const char* name) {
    napi_value v;
    napi_get_named_property(env, def, name, &v);
    return v;
  };
  napi_value props = global.empty() ? get("properties") : call("globalProperties");
  napi_value callbacks = global.empty() ? get("callbacks") : call("globalCallbacks");
  napi_value functions = global.empty() ? get("functions") : call("globalFunctions");
  ScopeDescription d;
  // The lists differ in shape: an entry of the property list is an object with a "name" and a
  // numeric "valueType", while callbacks and functions are lists of plain strings.
  Value p = FromJs(env, props);
  for (const auto& item : p.list) {
    d.properties.emplace_back(item.FieldValue("name")->string, static_cast<int>(item.FieldValue("valueType")->number));
  }
  for (const auto& c : FromJs(env, callbacks).list) d.callbacks.push_back(c.string);
  for (const auto& f : FromJs(env, functions).list) d.functions.push_back(f.string);
  return d;
}

TEST_F(NodeRuntimeTest, GeneratedInterfaceMatchesTheRuntime) {
  InterfaceDescription generated = RuntimeTestWindow::Interface();
  EXPECT_EQ(generated.component, RuntimeScope(""));
  // The loop below walks the generated globals, so one that the generated class lacks would not
  // show up there; this count catches it. Adding a global to the markup or removing one means
  // changing the number.
  EXPECT_EQ(generated.globals.size(), 12u);
  for (const auto& [name, scope] : generated.globals) {
    EXPECT_EQ(scope, RuntimeScope(name)) << name;
  }
}

TEST_F(NodeRuntimeTest, PropertiesAndOutProperties) {
  EXPECT_EQ(window_->get_title_text(), "Brennvale");
  window_->set_counter(21);
  window_->set_title_text("Zdalny pulpit");
  window_->set_rows({"x", "y", "z"});
  EXPECT_EQ(window_->get_counter(), 21);
  // Nothing writes doubled from C++: the markup works it out from counter, so reading 42 after
  // writing 21 shows that the write reached the markup and that its binding ran again.
  EXPECT_EQ(window_->get_doubled(), 42);
  EXPECT_EQ(window_->get_title_text(), "Zdalny pulpit");
  EXPECT_EQ(window_->get_rows(), (std::vector<SharedString>{"x", "y", "z"}));
  EXPECT_EQ(window_->invoke_add(2, 40), 42);
}

// The backend leaves out writes of an input that repeat its value: every
// write that changes it still reaches the markup, a value it held before
// included.
TEST_F(NodeRuntimeTest, RepeatedInputWritesKeepEveryChange) {
  window_->set_counter(5);
  // With counter at 5, scaled must read 15, 15, 10, 15, 15. The second and fifth writes repeat the
  // current value. The fourth goes back to 3 after 2 and has to get through, or scaled would stay
  // at 10.
  for (const int factor : {3, 3, 2, 3, 3}) {
    window_->set_factor(factor);
    EXPECT_EQ(window_->get_scaled(), 5 * factor) << factor;
  }
  // Now the other operand changes and factor is written with the 3 it already holds. Leaving that
  // write out must not leave a stale product behind: 7 * 3 = 21.
  window_->set_counter(7);
  window_->set_factor(3);
  EXPECT_EQ(window_->get_scaled(), 21);
}

// The backend leaves out a two-way write of the value the property holds,
// but what the markup changed in between is overwritten, and the first
// write ends the markup's binding even when it repeats the bound value.
TEST_F(NodeRuntimeTest, RepeatedTwoWayWritesStillWinOverTheMarkup) {
  window_->set_counter(4);
  EXPECT_EQ(window_->get_mirror(), 4);
  // Until here mirror follows counter through its binding, so this write repeats the value 4. Were
  // it left out as a repeat, the binding would live on and the counter's change to 9 would show in
  // mirror.
  window_->set_mirror(4);
  window_->set_counter(9);
  EXPECT_EQ(window_->get_mirror(), 4) << "the first write, of the bound value, ends the binding";

  // From the second round on, set_level(2) repeats the last value C++ wrote, yet the markup has
  // raised the property to 3 meanwhile. A comparison with the last C++ write alone would drop it
  // and level would stay 3.
  for (int round = 0; round < 3; ++round) {
    window_->set_level(2);
    EXPECT_EQ(window_->get_level(), 2) << round;
    window_->invoke_raise_level();
    EXPECT_EQ(window_->get_level(), 3) << round;
  }
  // The first write undoes the raise of the last round; the second is a true repeat, with no
  // change by the markup in between, and must leave the value at 2.
  window_->set_level(2);
  window_->set_level(2);
  EXPECT_EQ(window_->get_level(), 2);
}

TEST_F(NodeRuntimeTest, SharedModelRowChangesReachTheWindowRowByRow) {
  // The test keeps its own shared pointer to the model, so the model outlives the second window,
  // which is closed further down, and can still be changed after that.
  auto model = std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{"a", "b", "c"});
  window_->set_rows(model);
  EXPECT_EQ(window_->get_row_count(), 3);
  EXPECT_EQ(window_->get_second_row(), "b");
  // The markup's bindings on single rows see each change without a new list.
  model->set_row_data(1, "B");
  EXPECT_EQ(window_->get_second_row(), "B");
  // The insert shifts the rows to z, a, B, c, so the markup's second row becomes "a", although
  // that row itself was not written.
  model->insert(0, "z");
  EXPECT_EQ(window_->get_row_count(), 4);
  EXPECT_EQ(window_->get_second_row(), "a");
  // Erasing the first row takes "z" out again and the append adds "d" at the end, which leaves a,
  // B, c, d both in the model and in the window's own list.
  model->erase(0);
  model->push_back("d");
  EXPECT_EQ(window_->get_rows(), (std::vector<SharedString>{"a", "B", "c", "d"}));

  // One model may feed several windows at once: the single write to row 1 below has to show up in
  // both.
  auto other = RuntimeTestWindow::create();
  other->set_rows(model);
  model->set_row_data(1, "both");
  EXPECT_EQ(window_->get_second_row(), "both");
  EXPECT_EQ(other->get_second_row(), "both");
  // A window that was given other rows no longer follows the model.
  window_->set_rows(std::vector<SharedString>{"x", "y"});
  // The model now holds a, late, c, d. The first window keeps the x, y it was given, while the
  // second one, still attached, shows "late".
  model->set_row_data(1, "late");
  EXPECT_EQ(window_->get_rows(), (std::vector<SharedString>{"x", "y"}));
  EXPECT_EQ(other->get_second_row(), "late");
  // Nor does a closed one: the change must not reach its freed backend.
  other.reset();
  // Takes "late" out of the four rows and leaves a, c, d, hence the count of 3. The model has to
  // work on with no window attached to it.
  model->erase(1);
  EXPECT_EQ(model->RowCount(), 3u);
}

// These values come from the markup itself, since nothing has been written to the globals of this
// new window yet. An empty string, as for pairing_required, can be such a default too.
TEST_F(NodeRuntimeTest, StringGlobalsStartWithTheirDefaults) {
  EXPECT_EQ(window_->global<UiStrings>().get_connect(), "Connect");
  EXPECT_EQ(window_->global<ServerStrings>().get_controlled_prefix(), "被控中 · ");
  EXPECT_EQ(window_->global<TrustStrings>().get_pairing_required(), "");
  EXPECT_EQ(window_->global<StreamStrings>().get_disconnect(), "Disconnect");
  EXPECT_EQ(window_->global<FeedbackStrings>().get_exporting(), "Exporting…");
}

TEST_F(NodeRuntimeTest, DeviceCountTextFollowsEachLanguagesPluralRules) {
  // The rows sit on the borders of the plural rules. In language 2, 21 takes the same form as 1,
  // but 11 and 112 take the form of 5, so the last digit alone does not decide. Zero takes the
  // plural in languages 1 and 7. Language 13 gives the same text as language 1.
  struct Row {
    int language;
    int count;
    const char* expected;
  } rows[] = {
      {0, 3, "3 台设备"},        {1, 1, "1 device"},       {1, 0, "0 devices"},     {1, 2, "2 devices"},
      {2, 1, "1 устройство"},    {2, 21, "21 устройство"}, {2, 3, "3 устройства"},  {2, 5, "5 устройств"},
      {2, 11, "11 устройств"},   {2, 112, "112 устройств"}, {2, 0, "0 устройств"},  {3, 2, "2 臺裝置"},
      {4, 2, "2 台"},            {5, 2, "2개 기기"},       {6, 1, "1 Gerät"},       {6, 2, "2 Geräte"},
      {7, 1, "1 appareil"},      {7, 0, "0 appareils"},    {8, 1, "1 dispositivo"}, {8, 4, "4 dispositivos"},
      {9, 1, "1 dispositivo"},   {9, 2, "2 dispositivos"}, {10, 1, "1 cihaz"},      {11, 1, "מכשיר אחד"},
      {11, 2, "2 מכשירים"},      {13, 1, "1 device"},
  };
  auto gallery = window_->global<GalleryStrings>();
  // Has to come before the loop: the first set_language() ends the unset state, and nothing in
  // this test restores it.
  EXPECT_EQ(gallery.invoke_device_count_text(2), "2 台设备") << "unset language is simplified Chinese";
  for (const Row& row : rows) {
    gallery.set_language(row.language);
    EXPECT_EQ(gallery.invoke_device_count_text(row.count), row.expected)
        << "language " << row.language << " count " << row.count;
  }
}

// The text is prefix, number and suffix joined with nothing in between, so the spaces around the
// number belong to the two halves: "Try again in " ends with one and " s" begins with one.
TEST_F(NodeRuntimeTest, RetryCountdownJoinsItsHalves) {
  auto gallery = window_->global<GalleryStrings>();
  gallery.set_retry_prefix("Try again in ");
  gallery.set_retry_suffix(" s");
  EXPECT_EQ(gallery.invoke_format_count_text(30), "Try again in 30 s");
}

TEST_F(NodeRuntimeTest, AboutStringsFollowTheTextArray) {
  // The strings of AboutStrings are taken from the text array that is set on GalleryStrings. They
  // are empty until that array arrives and then follow it without any write to AboutStrings
  // itself.
  EXPECT_EQ(window_->global<AboutStrings>().get_back(), "");
  window_->global<GalleryStrings>().set_texts(EnglishTexts());
  EXPECT_EQ(window_->global<AboutStrings>().get_back(), "Back");
  EXPECT_EQ(window_->global<AboutStrings>().get_special_sponsors(), "Special sponsors");
}

// One error code as the connection layer spells it, paired with the full English text that the
// markup must make of it.
struct ErrorRow {
  const char* code;
  const char* expected;
};

// Codes are compared exactly, case included: "Busy" has its own text, while "busy" falls through
// to the general sentence with the code appended, just like the unknown "SomethingElse". The empty
// code means no error and gives an empty text. Several codes share one text on purpose of the
// table, so a changed sentence has to be changed in each row that carries it.
const ErrorRow kEnglishErrors[] = {
    {"LanPortInUse", "This port is in use. Choose another port. Your previous settings are unchanged."},
    {"LanPortCheckFailed", "Could not check this port. Retry or check the local firewall. Your previous settings are unchanged."},
    {"LanPortPermissionDenied", "Cannot use this port. Choose another port or check system permissions. Your previous settings are unchanged."},
    {"Selected LAN interface is unavailable", "No local network connection was found. Connect to Wi-Fi or Ethernet, or select a local IP on the main screen."},
    {"", ""},
    {"InvalidCredentials", "The password is incorrect or has changed. Check the other desktop's current LAN password and try again."},
    {"AuthenticationRateLimited", "Too many attempts. Try again when the countdown ends."},
    {"CredentialsChanged", "The password changed. Try again with the new password."},
    {"Busy", "The desktop is busy. Try again shortly."},
    {"busy", "IP connection operation failed. Details: busy"},
    {"LAN password must contain exactly 6 ASCII letters or digits", "Use exactly 6 letters (A–Z, a–z) or digits (0–9). Case-sensitive."},
    {"ConnectionFailed", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"ConnectionTimeout", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"Timeout", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"ConnectionClosed", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"HeartbeatTimeout", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"SignalSendFailed", "Could not connect. Check the IP, whether the other desktop is running Brennvale, and its firewall settings."},
    {"HostKeyChanged", "The device identity changed. Verify the public key fingerprints below and re-enter the password."},
    {"LocalNameFailed", "Could not resolve the hostname\nCheck the local network, local name resolution and network permissions"},
    {"LocalNameTimeout", "Hostname lookup timed out\nCheck the local network, local name resolution and network permissions"},
    {"DnsFailed", "Could not resolve the hostname"},
    {"DnsTimeout", "Hostname lookup timed out"},
    {"DnsNoUsableAddress", "The hostname has no usable direct address"},
    {"DirectPortUnreachable", "Could not connect to the target port"},
    {"IceConnectionTimeout", "Check UDP connectivity between the devices"},
    {"Invalid LAN endpoint", "Enter a valid IP or hostname"},
    {"Invalid LAN port", "Enter a port number from 1 to 65535."},
    {"LAN password is not ready", "Set a password using Edit next to the password on the main screen."},
    {"LAN connection limit reached", "The IP connection limit has been reached. Disconnect some sessions and try again."},
    {"UnsupportedNetworkPath", "This network path does not support IP connections. Check both devices' LAN connections."},
    {"NetworkPolicyFailed", "This network path does not support IP connections. Check both devices' LAN connections."},
    {"IncompatibleProtocol", "The protocol or encryption capabilities are incompatible. Update Brennvale on both devices and try again."},
    {"RequiredCryptoUnsupported", "The protocol or encryption capabilities are incompatible. Update Brennvale on both devices and try again."},
    {"TLS 1.3 is required for LAN connections", "The protocol or encryption capabilities are incompatible. Update Brennvale on both devices and try again."},
    {"InvalidCertificate", "Could not verify the remote device's identity. Check the address and the remote device before retrying."},
    {"FingerprintMissing", "Could not verify the remote device's identity. Check the address and the remote device before retrying."},
    {"FingerprintMismatch", "Could not verify the remote device's identity. Check the address and the remote device before retrying."},
    {"DtlsHandshakeFailed", "Could not establish an encrypted connection. Check both devices' networks and try again."},
    {"SrtpInstallFailed", "Could not establish an encrypted connection. Check both devices' networks and try again."},
    {"SrtpKeyExportFailed", "Could not establish an encrypted connection. Check both devices' networks and try again."},
    {"SecureTransportFailed", "Could not establish an encrypted connection. Check both devices' networks and try again."},
    {"InvalidSignal", "Invalid connection negotiation data. Try again and check that both Brennvale versions are compatible."},
    {"InvalidLocalSignal", "Invalid connection negotiation data. Try again and check that both Brennvale versions are compatible."},
    {"Invalid LAN protocol message", "Invalid connection negotiation data. Try again and check that both Brennvale versions are compatible."},
    {"ListenerChanged", "The connection address or listening port has changed. Check the current address and try again."},
    {"PeerPreparationFailed", "Could not prepare the remote session. Try again shortly."},
    {"Cannot copy text", "Could not copy. Try again."},
    {"SomethingElse", "IP connection operation failed. Details: SomethingElse"},
};

TEST_F(NodeRuntimeTest, ConnectionErrorTextForEveryCode) {
  // The texts have to be set before the lookups; ConnectionErrorTextBeforeTheTextsArrive shows
  // what the same calls return without them.
  window_->global<GalleryStrings>().set_texts(EnglishTexts());
  auto lan = window_->global<LanStrings>();
  for (const ErrorRow& row : kEnglishErrors) {
    EXPECT_EQ(lan.invoke_connection_error_text(row.code), row.expected) << "code \"" << row.code << "\"";
  }
  // The same three sentences that connection_error_text joins into one string come back here as
  // separate entries, without the spaces between them.
  EXPECT_EQ(lan.invoke_lan_port_error_text("LanPortInUse"),
            (std::vector<SharedString>{"This port is in use.", "Choose another port.", "Your previous settings are unchanged."}));
  // A code that does not match, here by its case alone, still gives a list of three entries, all
  // empty, so the length of the result stays the same.
  EXPECT_EQ(lan.invoke_lan_port_error_text("lanportinuse"), (std::vector<SharedString>{"", "", ""}));
}

// With no texts set, "Busy" gives an empty string, and "LocalNameFailed", made of two texts with a
// line break between them, shrinks to the break. "LanPortInUse" and an unknown code come back as
// the bare code, without the "Details:" sentence around it.
TEST_F(NodeRuntimeTest, ConnectionErrorTextBeforeTheTextsArrive) {
  auto lan = window_->global<LanStrings>();
  EXPECT_EQ(lan.invoke_connection_error_text("Busy"), "");
  EXPECT_EQ(lan.invoke_connection_error_text("LocalNameFailed"), "\n");
  EXPECT_EQ(lan.invoke_connection_error_text("LanPortInUse"), "LanPortInUse");
  EXPECT_EQ(lan.invoke_connection_error_text("Whatever"), "Whatever");
}

TEST_F(NodeRuntimeTest, ChineseSeparatorIsEmpty) {
  std::vector<SharedString> texts = EnglishTexts();
  // Entries 0, 1 and 2 are the three sentences of "LanPortInUse" and entry 10 is what stands
  // between them. With the English table the joined text has a space there.
  texts[0] = "此端口已被占用。";
  texts[1] = "请选择其他端口。";
  texts[2] = "之前的设置未更改。";
  // An empty separator is a real value here: the sentences must then run together, with no space
  // put in as a replacement.
  texts[10] = "";
  window_->global<GalleryStrings>().set_texts(texts);
  EXPECT_EQ(window_->global<LanStrings>().invoke_connection_error_text("LanPortInUse"),
            "此端口已被占用。请选择其他端口。之前的设置未更改。");
}

TEST_F(NodeRuntimeTest, RemoteCursorAndTitleBarTheme) {
  auto cursor = window_->global<RemoteCursor>();
  EXPECT_FALSE(cursor.get_has_pointer());
  // No write names has_pointer: it turns true once the coordinates have been set.
  cursor.set_pointer_x(12);
  cursor.set_pointer_y(34);
  EXPECT_TRUE(cursor.get_has_pointer());
  // The reset clears has_pointer but leaves pointer_y at 34, so a coordinate means something only
  // while has_pointer is true.
  cursor.invoke_reset_pointer();
  EXPECT_FALSE(cursor.get_has_pointer());
  EXPECT_EQ(cursor.get_pointer_y(), 34);
  // Shape 1 hides the cursor unless the default cursor is asked for, which turns "none" into
  // "default". 28 still has a name of its own, while 29 and -1 lie outside the mapped shapes and
  // fall back to "default".
  struct Row {
    int shape;
    bool use_default;
    const char* expected;
  } rows[] = {{0, false, "default"}, {1, false, "none"}, {1, true, "default"}, {3, false, "pointer"},
              {11, false, "no-drop"}, {28, false, "nwse-resize"}, {29, false, "default"}, {-1, false, "default"}};
  for (const Row& row : rows) {
    cursor.set_use_default_cursor(row.use_default);
    // The result comes as a generic Value whose string field holds the cursor's name, so the test
    // compares that field.
    Value v = cursor.invoke_pointer_for_shape(row.shape);
    EXPECT_EQ(v.string, row.expected) << "shape " << row.shape;
  }
  auto theme = window_->global<WindowsTitlebarTheme>();
  // Colours are compared as alpha, red, green, blue from the top byte down: 0xFF0078D4 is opaque,
  // with red 0x00, green 0x78 and blue 0xD4.
  EXPECT_EQ(theme.invoke_background(true).argb, 0xFFFFFFFFu);
  EXPECT_EQ(theme.invoke_foreground(false).argb, 0xFF666666u);
  EXPECT_EQ(theme.get_accent().argb, 0xFF0078D4u);
  EXPECT_TRUE(window_->global<SponsorDirectory>().get_sponsors().empty());
}

TEST_F(NodeRuntimeTest, UnknownComponentGivesNoWindow) {
  // Asks the factory directly, because create() on a generated class takes no component name. An
  // unknown name has to come back as null.
  EXPECT_EQ(CurrentBackendFactory().Create("NoSuchWindow"), nullptr);
}

TEST_F(NodeRuntimeTest, TwoWindowsKeepSeparateGlobals) {
  auto other = RuntimeTestWindow::create();
  // Each window gets a write to a different global, so the four checks catch a leak in either
  // direction: a window must show its own change and the other window's default.
  window_->global<UiStrings>().set_connect("Verbinden");
  other->global<GalleryStrings>().set_language(2);
  EXPECT_EQ(window_->global<UiStrings>().get_connect(), "Verbinden");
  EXPECT_EQ(other->global<UiStrings>().get_connect(), "Connect");
  EXPECT_EQ(window_->global<GalleryStrings>().get_language(), 0);
  EXPECT_EQ(other->global<GalleryStrings>().get_language(), 2);
}

TEST_F(NodeRuntimeTest, ClickAndKeyReachCppCallbacks) {
  // The clicks below are real pointer input at screen coordinates, so the window has to be visible
  // at the origin before any of them is sent.
  ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
  window_->set_counter(5);
  int clicks = 0;
  // The markup passes its counter, 5, to the handler and stores what the handler returns in
  // last_reply. The "reply 5" below therefore proves both directions of the call.
  window_->on_clicked([&](int counter) {
    ++clicks;
    return "reply " + std::to_string(counter);
  });
  std::string typed;
  window_->on_key_typed([&](const SharedString& text) { typed += text; });
  ASSERT_TRUE(testing::ClickAt(150, 170));  // outside the button
  ASSERT_TRUE(testing::ClickAt(50, 25));
  // Waits for at least one click instead of exactly one, so a surplus click does not make the wait
  // time out; the exact count is checked at the end.
  EXPECT_TRUE(PumpUntil([&] { return clicks >= 1; }));
  EXPECT_EQ(window_->get_last_reply(), "reply 5");
  ASSERT_TRUE(testing::TypeText("hi"));
  EXPECT_TRUE(PumpUntil([&] { return typed == "hi"; })) << typed;
  // The keys arrive one by one and last_key keeps the latest, so after "hi" it is "i", while the
  // handler has collected both letters.
  EXPECT_EQ(window_->get_last_key(), "i");
  // Input arrives in order: with the keys through, both clicks are, and only
  // the one on the button counted.
  EXPECT_EQ(clicks, 1);
}

TEST_F(NodeRuntimeTest, NoCallbackAfterItsWindowIsGone) {
  int calls = 0;
  window_->on_clicked([&](int) {
    ++calls;
    // The count goes up before the reset, so the handler reads none of its captures once the
    // window is gone. It still has to return a value, because the markup is waiting for the reply.
    window_.reset();  // the window closes from its own callback
    return SharedString("closing");
  });
  ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
  // Hold the toolkit's component past its window so its callback can still fire.
  napi_env env = InstalledNodeRuntime()->env;
  napi_ref component = nullptr;
  // The count of 1 makes this a strong reference, which keeps the component from being collected.
  // It has to be taken before the click, since the handler sets window_ to null and backend() is
  // then out of reach.
  ASSERT_EQ(napi_create_reference(env, static_cast<NodeBackend&>(window_->backend()).Instance(), 1, &component), napi_ok);
  ASSERT_TRUE(testing::ClickAt(50, 25));
  EXPECT_TRUE(PumpUntil([&] { return calls == 1; }));
  EXPECT_EQ(window_, nullptr);
  // Aimed at the spot where the closed window was: it must not raise calls.
  ASSERT_TRUE(testing::ClickAt(50, 25));
  // A new window in the same place gets the next click; input arrives in
  // order, so the click on the gone window has been handled by then.
  auto next = RuntimeTestWindow::create();
  int next_calls = 0;
  next->on_clicked([&](int) {
    ++next_calls;
    return SharedString();
  });
  ASSERT_TRUE(testing::ShowAtOrigin(*next, kBackground));
  ASSERT_TRUE(testing::ClickAt(50, 25));
  EXPECT_TRUE(PumpUntil([&] { return next_calls >= 1; }));
  // By now three clicks have been sent: the first closed the window, the second met the gone one
  // and the third went to the new window. Only the first may count here.
  EXPECT_EQ(calls, 1);
  next.reset();

  // The markup calls the old callback directly: the C++ handler stays silent.
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value instance, invoke, name, args, counter, result;
  napi_get_reference_value(env, component, &instance);
  // Does from JavaScript what the markup would do: calls instance.invoke("clicked", [7]), with the
  // callback's arguments packed into one array.
  napi_get_named_property(env, instance, "invoke", &invoke);
  napi_create_string_utf8(env, "clicked", NAPI_AUTO_LENGTH, &name);
  napi_create_array_with_length(env, 1, &args);
  napi_create_int32(env, 7, &counter);
  napi_set_element(env, args, 0, counter);
  napi_value argv[] = {name, args};
  // A JavaScript exception would show up here as a status other than napi_ok, so a late call has
  // to return normally as well as leave the C++ handler alone.
  EXPECT_EQ(napi_call_function(env, instance, invoke, 2, argv, &result), napi_ok);
  napi_close_handle_scope(env, scope);
  // Ends the strong reference, after which the component can be collected like any other object.
  napi_delete_reference(env, component);
  EXPECT_EQ(calls, 1);
}

TEST_F(NodeRuntimeTest, PostFromAWorkerRunsOnTheMainThread) {
  NodeMainLoop loop([] { return ProcessUiEvents(); });
  const auto main_thread = std::this_thread::get_id();
  // Atomic because a post that wrongly ran on the worker would write it from that thread, and that
  // is the very case the test has to be able to report.
  std::atomic<bool> ran_on_main{false};
  std::thread worker([&] {
    // The worker may post before Run() has begun on the main thread. Such an early post has to be
    // kept until the loop runs, or the guard timer ends the loop and ran_on_main stays false.
    loop.Post([&] {
      ran_on_main = std::this_thread::get_id() == main_thread;
      loop.Quit();
    });
  });
  // Bounded: a lost post ends the loop after two seconds.
  auto guard = loop.StartTimer(std::chrono::milliseconds(2000), [&] { loop.Quit(); });
  loop.Run();
  // The worker uses loop and the locals by reference, so it has to be finished before they go out
  // of scope.
  worker.join();
  loop.StopTimer(guard);
  EXPECT_TRUE(ran_on_main);
}

TEST_F(NodeRuntimeTest, PumpKeepsTheToolkitResponsive) {
  // Run() blocks this thread, so the function given to the loop is what lets the toolkit handle
  // its events meanwhile. Without it the click would not reach the callback.
  NodeMainLoop loop([] { return ProcessUiEvents(); });
  ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
  int clicks = 0;
  window_->on_clicked([&](int) {
    ++clicks;
    loop.Quit();
    return SharedString();
  });
  // xdotool runs on a worker so the loop keeps pumping meanwhile.
  std::thread input([] { testing::ClickAt(50, 25); });
  // If the click gets lost, the timer ends the loop after three seconds, and the count below then
  // reads 0 instead of the test hanging.
  auto guard = loop.StartTimer(std::chrono::milliseconds(3000), [&] { loop.Quit(); });
  loop.Run();
  input.join();
  loop.StopTimer(guard);
  EXPECT_EQ(clicks, 1);
}

TEST_F(NodeRuntimeTest, WindowGeometryAndStates) {
  window_->show();
  auto w = window_->window();
  // Showing, resizing and hiding go through the X server and take effect some time after the call
  // returns, so each step is waited for before the next one.
  EXPECT_TRUE(PumpUntil([&] { return w.is_visible(); }));
  w.set_size(400, 200);
  EXPECT_TRUE(PumpUntil([&] { return w.geometry().width == 400 && w.geometry().height == 200; }));
  // Repeats the condition of the wait, so that a timeout also reports the size the window really
  // had.
  EXPECT_EQ(w.geometry().width, 400);
  EXPECT_EQ(w.geometry().height, 200);
  window_->hide();
  EXPECT_TRUE(PumpUntil([&] { return !w.is_visible(); }));
}

// Placement works in device pixels; on this display they are the logical
// ones, and the scale factor says so.
TEST_F(NodeRuntimeTest, PhysicalGeometryAndScaleFactor) {
  window_->show();
  auto w = window_->window();
  ASSERT_TRUE(PumpUntil([&] { return w.is_visible(); }));
  w.set_physical_size(420, 260);
  w.set_physical_position(37, 41);
  // Size and position are two separate requests that may take effect at different times, so the
  // wait asks for all four numbers in one reading.
  EXPECT_TRUE(PumpUntil([&] {
    const WindowGeometry p = w.physical_geometry();
    return p.width == 420 && p.height == 260 && p.x == 37 && p.y == 41;
  }));
  EXPECT_FLOAT_EQ(w.scale_factor(), 1.f);
  const WindowGeometry logical = w.geometry();
  EXPECT_EQ(logical.width, 420);
  EXPECT_EQ(logical.height, 260);
  EXPECT_EQ(logical.x, 37);
  EXPECT_EQ(logical.y, 41);
  // The sizes alone, read without a position, agree with the geometry.
  for (const WindowGeometry size : {w.size(), w.physical_size()}) {
    EXPECT_EQ(size.width, 420);
    EXPECT_EQ(size.height, 260);
    // The window stands at 37, 41, but size() and physical_size() carry no position and leave x
    // and y at 0. Use geometry() where the position matters.
    EXPECT_EQ(size.x, 0);
    EXPECT_EQ(size.y, 0);
  }
  window_->hide();
  EXPECT_TRUE(PumpUntil([&] { return !w.is_visible(); }));
}

TEST_F(NodeRuntimeTest, ScreenshotShowsTheWidgets) {
  Image preview{320, 180, std::vector<uint8_t>(320 * 180 * 4)};
  for (size_t i = 0; i < preview.rgba.size(); i += 4) {
    // i / 4 is the pixel's index, so red holds the column and blue the row. The middle pixel,
    // column 160 in row 90, becomes 0xA0, 0x80, 0x5A, the colour probed below. Red wraps from
    // column 256 on: column 300 gives 44.
    preview.rgba[i] = static_cast<uint8_t>(i / 4 % 320);
    preview.rgba[i + 1] = 0x80;
    preview.rgba[i + 2] = static_cast<uint8_t>(i / 4 / 320);
    preview.rgba[i + 3] = 0xFF;
  }
  window_->set_preview(preview);
  window_->set_counter(3);
  ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
  // The button at rest, its white title, the text below it and the preview
  // (a gradient in red and blue over a constant green) scaled into its box.
  Image shot{400, 260, {}};
  // The preview probes can be read back as source pixels: 0x0B800B is column 11, row 11, and
  // 0xEB8096 is column 235, row 150, still left of the wrap at 256. They carry a wider tolerance
  // because scaling blends neighbouring pixels.
  EXPECT_EQ(WaitForPixels({kBackground,
                           {140, 45, 0x2563EB, "button at rest"},
                           {235, 52, 0xA0805A, "middle of the preview", 8},
                           {165, 15, 0x0B800B, "near the preview's top left", 8},
                           {270, 80, 0xEB8096, "near the preview's bottom right", 10}},
                          &shot),
            "");
  ASSERT_EQ(shot.width, 400u);
  // A new preview shows at once.
  for (size_t i = 1; i < preview.rgba.size(); i += 4) preview.rgba[i] = 0x20;
  window_->set_preview(preview);
  // Just the green bytes were rewritten, so the middle keeps red 0xA0 and blue 0x5A, and green
  // drops from 0x80 to 0x20.
  EXPECT_EQ(WaitForPixels({{235, 52, 0xA0205A, "middle of the new preview", 8}}), "");
  // The image written out is the one from the first wait, with the first preview; the second wait
  // does not fill shot.
  if (const char* path = std::getenv("BV_UI_SCREENSHOT")) {
    EXPECT_TRUE(testing::WritePng(shot, path));
  }
}

// The host runs with --expose-gc: a full collection now, or false.
bool CollectGarbage(napi_env env) {
  napi_value global, gc, result;
  napi_valuetype type = napi_undefined;
  napi_get_global(env, &global);
  // Node defines the global function gc just when started with --expose-gc. Without the flag the
  // property reads as undefined, the type check fails and the caller gets false instead of a
  // failed call.
  if (napi_get_named_property(env, global, "gc", &gc) != napi_ok || napi_typeof(env, gc, &type) != napi_ok ||
      type != napi_function) {
    return false;
  }
  return napi_call_function(env, global, gc, 0, nullptr, &result) == napi_ok;
}

// Bytes of array buffers Node holds, as process.memoryUsage() reports them.
double ArrayBufferBytes(napi_env env) {
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value global, process, usage_fn, usage, bytes;
  // Stays -1 when memoryUsage cannot be called or has no such field. That is no possible byte
  // count, so a caller can tell failure from an empty heap.
  double value = -1;
  napi_get_global(env, &global);
  napi_get_named_property(env, global, "process", &process);
  napi_get_named_property(env, process, "memoryUsage", &usage_fn);
  if (napi_call_function(env, process, usage_fn, 0, nullptr, &usage) == napi_ok &&
      napi_get_named_property(env, usage, "arrayBuffers", &bytes) == napi_ok) {
    napi_get_value_double(env, bytes, &value);
  }
  napi_close_handle_scope(env, scope);
  return value;
}

// Every video frame on the CPU path is an image set on a window: an image
// replaced by the next one is gone after a collection, its pixels with it.
TEST_F(NodeRuntimeTest, ImagesReplacedOnAWindowAreFreed) {
  napi_env env = InstalledNodeRuntime()->env;
  // Collects first, so garbage left by earlier tests is not part of the starting figure. If it
  // were freed later instead, it would hide growth caused by this test.
  ASSERT_TRUE(CollectGarbage(env)) << "the host runs without --expose-gc";
  const double before = ArrayBufferBytes(env);
  ASSERT_GE(before, 0);
  constexpr int kFrames = 24;
  Image frame{1280, 720, std::vector<uint8_t>(1280 * 720 * 4, 0x80)};
  for (int i = 0; i < kFrames; ++i) {
    // Changes one byte, the red of pixel i, so each frame differs from the one before and cannot
    // pass for a repeated write.
    frame.rgba[size_t(i) * 4] = uint8_t(i);
    window_->set_preview(frame);
    // Lets the toolkit handle its pending events after each frame, as between the frames of a real
    // video.
    ProcessUiEvents();
  }
  ASSERT_TRUE(CollectGarbage(env));
  ProcessUiEvents();
  // All 24 frames of 3.7 MB each stayed before; now at most the few the
  // toolkit still has in hand.
  EXPECT_LT(ArrayBufferBytes(env) - before, kFrames / 4 * double(frame.rgba.size()))
      << "of " << kFrames * frame.rgba.size();
}

// The program runs inside one call from the host script; what Node defers
// to its event loop (the finalizers of collected objects, among them the
// toolkit's window handles) still runs while the program pumps events.
TEST_F(NodeRuntimeTest, CollectedObjectsAreFinalizedWhileTheProgramPumps) {
  napi_env env = InstalledNodeRuntime()->env;
  constexpr int kObjects = 100;
  // Static so that the lambdas can reach it without a capture: Node-API takes the finalizer as a
  // plain function pointer, and a lambda with captures does not convert to one.
  static int finalized;
  // A static keeps its value between runs in one process, so it is set back here for the case that
  // the test is repeated.
  finalized = 0;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  for (int i = 0; i < kObjects; ++i) {
    napi_value object;
    napi_create_object(env, &object);
    napi_add_finalizer(env, object, nullptr, [](napi_env, void*, void*) { ++finalized; }, nullptr, nullptr);
  }
  // The handles made in the loop keep the objects alive until this scope closes, so it has to
  // close before the collection, or nothing would be collected.
  napi_close_handle_scope(env, scope);
  ASSERT_TRUE(CollectGarbage(env)) << "the host runs without --expose-gc";
  // The collection just finds the objects dead; their finalizers are queued for Node's event loop.
  // The count can therefore reach 100 later than the gc call, and it does so while events are
  // pumped.
  EXPECT_TRUE(PumpUntil([] { return finalized == kObjects; })) << finalized << " of " << kObjects;
}

}  // namespace
}  // namespace brennvale::ui
