// The hotkey layer against a real X server (Xvfb, started by CTest through xvfb-run): key
// presses made with XTest by a second client, and grabs held by it.
#include "GlobalHotkey.h"
#include "GUI.FloatingGraph.h"
#include "HotkeyKeys.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t KeySymControl = 0xFFE3;
constexpr uint32_t KeySymAlt = 0xFFE9;
constexpr uint32_t KeySymNumLock = 0xFF7F;
constexpr uint16_t Mod1 = XCB_MOD_MASK_1; // Alt on this server
constexpr uint16_t Mod2 = XCB_MOD_MASK_2; // Num Lock

// A hotkey code as the layer takes it: the Ctrl and Alt flags or'ed with the capital letter's
// character code.
uint16_t CtrlAlt(char Letter) { return HotkeyCtrl | HotkeyAlt | uint16_t(Letter); }

// Another program on the same display.
class TOtherClient final {
public:
  // xcb_connect with a null name uses DISPLAY, so this is a second client on the server the hotkey
  // layer uses, and its grabs and fake keys come from another program.
  TOtherClient() : FConnection(xcb_connect(nullptr, nullptr)) {
    FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
    FSymbols = xcb_key_symbols_alloc(FConnection);
  }
  ~TOtherClient() {
    xcb_key_symbols_free(FSymbols);
    xcb_disconnect(FConnection);
  }
  TOtherClient(const TOtherClient&) = delete;
  TOtherClient& operator=(const TOtherClient&) = delete;

  // Takes the first keycode the server maps to the keysym, or 0 if none; xcb allocates the list,
  // so it is freed here.
  xcb_keycode_t Keycode(uint32_t KeySym) const {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(FSymbols, KeySym);
    const xcb_keycode_t code = codes != nullptr ? codes[0] : 0;
    std::free(codes);
    return code;
  }
  // The X error code of a grab of the letter with Ctrl, Alt and Extra; 0 on success.
  int Grab(char Letter, uint16_t Extra = 0) {
    // Letter + 0x20 turns the capital into its lowercase, whose keysym equals its character code.
    // The checked request waits for the server's reply, so a refused grab shows up as an error
    // here.
    xcb_generic_error_t* error = xcb_request_check(
        FConnection, xcb_grab_key_checked(FConnection, 0, FRoot, XCB_MOD_MASK_CONTROL | Mod1 | Extra,
                                          Keycode(uint32_t(Letter) + 0x20), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    const int code = error != nullptr ? error->error_code : 0;
    std::free(error);
    return code;
  }
  // The 32-bit value of a window's property; 0 when it has none.
  uint32_t Cardinal(xcb_window_t Window, const char* Name) {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(FConnection, xcb_intern_atom(FConnection, 1, uint16_t(strlen(Name)), Name), nullptr);
    if (atom == nullptr) return 0;
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        FConnection, xcb_get_property(FConnection, 0, Window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    uint32_t value = 0;
    // Only a property holding exactly one 32-bit item is read; anything else leaves 0.
    if (reply != nullptr && xcb_get_property_value_length(reply) == 4)
      value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
    std::free(reply);
    std::free(atom);
    return value;
  }
  void Tap(uint32_t KeySym) {
    Key(XCB_KEY_PRESS, KeySym);
    Key(XCB_KEY_RELEASE, KeySym);
  }
  // Ctrl+Alt+Letter pressed and released.
  void PressChord(char Letter) {
    // The modifiers go down before the letter and come up after it in reverse order; the flush
    // sends the queued fake events at once.
    Key(XCB_KEY_PRESS, KeySymControl);
    Key(XCB_KEY_PRESS, KeySymAlt);
    Tap(uint32_t(Letter) + 0x20);
    Key(XCB_KEY_RELEASE, KeySymAlt);
    Key(XCB_KEY_RELEASE, KeySymControl);
    xcb_flush(FConnection);
  }

private:
  // XTest injects the event at the current time on the root window, as if typed on the keyboard.
  void Key(uint8_t Type, uint32_t KeySym) {
    xcb_test_fake_input(FConnection, Type, Keycode(KeySym), XCB_CURRENT_TIME, FRoot, 0, 0, 0);
  }

  xcb_connection_t* FConnection;
  xcb_window_t FRoot;
  xcb_key_symbols_t* FSymbols;
};

// Pumps the Qt event loop so presses reach the layer, for at most five seconds; the last check
// decides even when time ran out.
bool WaitFor(const std::function<bool()>& Condition) {
  QElapsedTimer timer;
  timer.start();
  while (!Condition() && timer.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return Condition();
}

class GlobalHotkeyTest : public testing::Test {
protected:
  void SetUp() override {
    Hotkey = CreateGlobalHotkey();
    ASSERT_TRUE(Hotkey->IsAvailable()) << "the layer is the X11 one on the platform xcb";
    // Each delivered press bumps Presses, which the tests wait on.
    Hotkey->SetOnPressed([this] { ++Presses; });
  }
  std::unique_ptr<TGlobalHotkey> Hotkey;
  int Presses = 0;
  TOtherClient Other;
};

TEST_F(GlobalHotkeyTest, APressReachesTheHolderWithNumLockOnToo) {
  Hotkey->Install(CtrlAlt('K'));
  Other.PressChord('K');
  ASSERT_TRUE(WaitFor([this] { return Presses == 1; }));

  // Num Lock adds its modifier to each key event, so this press arrives only if the layer also
  // grabbed the chord with that modifier.
  Other.Tap(KeySymNumLock); // on
  Other.PressChord('K');
  EXPECT_TRUE(WaitFor([this] { return Presses == 2; }));
  Other.Tap(KeySymNumLock); // off again

  Other.PressChord('M'); // another chord is not ours
  // A chord the layer does not hold must give no call; the 200 ms of events only bound the wait.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
  EXPECT_EQ(Presses, 2);
}

TEST_F(GlobalHotkeyTest, AChordAnotherProgramHoldsIsRefusedWithBadAccess) {
  // "J" is held bare and "H" only with Num Lock; either variant held elsewhere makes Install fail
  // with X error 10, BadAccess.
  const std::pair<char, uint16_t> held[] = {{'J', 0}, {'H', Mod2}};
  for (const auto& [letter, extra] : held) {
    ASSERT_EQ(Other.Grab(letter, extra), 0);
    try {
      Hotkey->Install(CtrlAlt(letter));
      ADD_FAILURE() << letter << " was taken";
    } catch (const EHotkeyError& Error) {
      EXPECT_EQ(Error.Code(), 10u);
      EXPECT_NE(Error.Message().find("Ctrl+Alt+" + std::string(1, letter)), std::string::npos) << Error.Message();
    }
    // Nothing of the refused chord is kept: a grab of every variant by another works.
    TOtherClient third;
    // A third client grabs the other variant ("J" with Num Lock, "H" without), which fails if the
    // layer kept part of the refused chord.
    EXPECT_EQ(third.Grab(letter, extra == 0 ? Mod2 : 0), 0) << letter;
  }
}

TEST_F(GlobalHotkeyTest, AfterRemoveAnotherProgramCanTakeTheChord) {
  Hotkey->Install(CtrlAlt('L'));
  // Another client's grab is refused with 10 while the layer holds the chord.
  EXPECT_EQ(Other.Grab('L'), 10);
  Hotkey->Remove();
  EXPECT_EQ(Other.Grab('L'), 0);
  Hotkey->Remove(); // nothing held: no error
}

TEST(GlobalHotkeyKeysTest, AKeyWithoutAKeycodeIsAClearError) {
  const std::unique_ptr<TGlobalHotkey> hotkey = CreateGlobalHotkey();
  try {
    // 0x07FF is a key code outside the layer's table, so there is no keycode to grab.
    hotkey->Install(HotkeyAlt | 0x07FF);
    ADD_FAILURE() << "a code outside the table was taken";
  } catch (const EHotkeyError& Error) {
    EXPECT_NE(Error.Message().find("has no key"), std::string::npos) << Error.Message();
  }
}

TEST(FloatingGraphHotkeyTest, TheStoredChordShowsAndHidesTheWindow) {
  const qvtest::TempFolder folder;
  // The window reads its settings from this INI, so the stored chord and transparency shape the
  // window built below.
  const QString path = QString::fromStdString((folder.Path() / "Quorvane.ini").string());
  {
    TSettingsStore store(path);
    store.Ini().WriteInteger(u"Graph", u"Hotkey", CtrlAlt('G'));
    store.Ini().WriteInteger(u"Graph", u"Transparency", 50);
    // The store is saved and destroyed in its own scope before the window reads the file.
    store.Save();
  }
  TFloatingGraphParts parts;
  parts.SettingsPath = path;
  TfmFloatingGraph window(std::move(parts));
  ASSERT_TRUE(window.acGlobalHotkey().isEnabled());
  TOtherClient other;
  // The window already holds its chord, so another client's grab of it is refused.
  EXPECT_EQ(other.Grab('G'), 10) << "the window holds its chord";

  other.PressChord('G');
  EXPECT_TRUE(WaitFor([&window] { return window.isVisible(); }));
  // The window's alpha reaches the compositor: 50 of 255 of the full 32-bit range.
  EXPECT_TRUE(
      WaitFor([&] { return other.Cardinal(xcb_window_t(window.winId()), "_NET_WM_WINDOW_OPACITY") == 842150450u; }));
  // A second press of the chord hides the window that the first one showed.
  other.PressChord('G');
  EXPECT_TRUE(WaitFor([&window] { return !window.isVisible(); }));
}

} // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
