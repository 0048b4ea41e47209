/*
 * Holds a chord by grabbing its key on the root window, once for each keycode its keysym maps to
 * and each combination of Caps Lock and Num Lock, and recognizes presses in a native event filter.
 * Install works out keycodes and modifier masks from the server's current keyboard mapping, makes
 * each grab as a checked request, and records it in FGrabs. On any refusal it ungrabs everything
 * taken so far. Remove undoes every recorded grab. The filter matches a press against FKeycodes
 * and FModifiers with the lock bits masked off, then queues the handler on FQueue.
 */
#include "XcbGlobalHotkey.h"

#include "Common.Format.h"
#include "HotkeyKeys.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr uint32_t KeySymAltLeft = 0xFFE9;
constexpr uint32_t KeySymNumLock = 0xFF7F;
// The X protocol's BadAccess error code, which a grab already held by another client returns.
constexpr uint8_t BadAccess = 10;
// The code of a refusal that is no X error: the chord's key is on no key of this keyboard.
constexpr uint32_t NoSuchKey = 0;

constexpr const char* RefusedTemplate = "The hotkey %s cannot be registered: system error %u (%s)";
constexpr const char* HeldElsewhereText = "another program holds it";
constexpr const char* OtherErrorText = "the X server refused the key grab";
constexpr const char* NoKeyText = "this keyboard has no key for it";

struct TFree {
  void operator()(void* Memory) const { std::free(Memory); }
};
// xcb replies and keycode lists are allocated with malloc and must be released with free, which
// TFree does.
template <typename T> using TXcbReply = std::unique_ptr<T, TFree>;

struct TKeySymbolsCloser {
  void operator()(xcb_key_symbols_t* Symbols) const { xcb_key_symbols_free(Symbols); }
};

// Code 0 reports a missing key, 10 a grab held elsewhere, and any other X error code gets the
// generic reason; the code is also kept in the exception.
[[noreturn]] void RaiseRefused(uint16_t Hotkey, uint32_t Code) {
  const char* reason = Code == NoSuchKey ? NoKeyText : Code == BadAccess ? HeldElsewhereText : OtherErrorText;
  throw EHotkeyError(Format(RefusedTemplate, HotkeyText(Hotkey).toUtf8().constData(), Code, reason), Code);
}

} // namespace

TXcbGlobalHotkey::TXcbGlobalHotkey(xcb_connection_t* Connection, xcb_window_t Root)
    : FConnection(Connection), FRoot(Root) {
  // Registered for the object's whole life; the destructor takes it out before releasing the
  // grabs.
  QCoreApplication::instance()->installNativeEventFilter(this);
}

TXcbGlobalHotkey::~TXcbGlobalHotkey() {
  // Qt's connection closes with the application: after that the server has let go already.
  if (QCoreApplication::instance() == nullptr) return;
  QCoreApplication::instance()->removeNativeEventFilter(this);
  Remove();
}

// A fresh key-symbol table is read on each call, so the result follows the server's current
// mapping. The returned list ends at XCB_NO_SYMBOL, and duplicate keycodes are dropped so each is
// grabbed only once. The result is empty when the table cannot be allocated or no key carries the
// keysym.
std::vector<xcb_keycode_t> TXcbGlobalHotkey::KeycodesOf(uint32_t KeySym) const {
  const std::unique_ptr<xcb_key_symbols_t, TKeySymbolsCloser> symbols(xcb_key_symbols_alloc(FConnection));
  std::vector<xcb_keycode_t> keycodes;
  if (!symbols) return keycodes;
  const TXcbReply<xcb_keycode_t> found(xcb_key_symbols_get_keycode(symbols.get(), KeySym));
  for (const xcb_keycode_t* code = found.get(); code != nullptr && *code != XCB_NO_SYMBOL; ++code)
    if (std::find(keycodes.begin(), keycodes.end(), *code) == keycodes.end()) keycodes.push_back(*code);
  return keycodes;
}

// Scans the eight modifier rows of keycodes_per_modifier slots each, skipping unused zero slots.
// The first row holding any keycode of the keysym gives the bit 1 << row; for example, Alt_L found
// in Mod1 (row 3) gives 0x08.
uint16_t TXcbGlobalHotkey::ModifierMaskOf(uint32_t KeySym) const {
  const std::vector<xcb_keycode_t> keycodes = KeycodesOf(KeySym);
  const TXcbReply<xcb_get_modifier_mapping_reply_t> mapping(
      xcb_get_modifier_mapping_reply(FConnection, xcb_get_modifier_mapping(FConnection), nullptr));
  if (!mapping || keycodes.empty()) return 0;
  const xcb_keycode_t* table = xcb_get_modifier_mapping_keycodes(mapping.get());
  const int perModifier = mapping->keycodes_per_modifier;
  constexpr int Modifiers = 8; // Shift, Lock, Control, Mod1 .. Mod5
  for (int modifier = 0; modifier < Modifiers; ++modifier)
    for (int i = 0; i < perModifier; ++i) {
      const xcb_keycode_t code = table[modifier * perModifier + i];
      if (code != 0 && std::find(keycodes.begin(), keycodes.end(), code) != keycodes.end())
        return uint16_t(1u << modifier);
    }
  return 0;
}

void TXcbGlobalHotkey::Install(uint16_t Hotkey) {
  // Releasing the previous chord first means a refused chord leaves nothing held.
  Remove();
  const THotkeyKey* key = FindHotkeyKey(uint16_t(Hotkey & HotkeyKeyMask));
  const std::vector<xcb_keycode_t> keycodes = key != nullptr ? KeycodesOf(key->KeySym) : std::vector<xcb_keycode_t>{};
  if (keycodes.empty()) RaiseRefused(Hotkey, NoSuchKey);

  uint16_t modifiers = 0;
  if ((Hotkey & HotkeyShift) != 0) modifiers |= XCB_MOD_MASK_SHIFT;
  if ((Hotkey & HotkeyCtrl) != 0) modifiers |= XCB_MOD_MASK_CONTROL;
  if ((Hotkey & HotkeyAlt) != 0) {
    const uint16_t alt = ModifierMaskOf(KeySymAltLeft);
    // Without it the grab would take the chord less Alt.
    if (alt == 0) RaiseRefused(Hotkey, NoSuchKey);
    modifiers |= alt;
  }
  const uint16_t numLock = ModifierMaskOf(KeySymNumLock);
  // Example: Ctrl+Alt with Alt in Mod1 (0x08) and Num Lock in Mod2 (0x10) gives modifiers 0x0C,
  // grabbed as 0x0C, 0x0E, 0x1C and 0x1E. With no Num Lock mask, the last two entries repeat the
  // first two.
  const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, numLock, uint16_t(XCB_MOD_MASK_LOCK | numLock)};

  for (const xcb_keycode_t keycode : keycodes)
    for (const uint16_t lock : locks) {
      const uint16_t grabbed = modifiers | lock;
      if (std::any_of(FGrabs.begin(), FGrabs.end(),
                      [&](const TGrab& Grab) { return Grab.Keycode == keycode && Grab.Modifiers == grabbed; }))
        continue; // no Num Lock modifier here: its variants are the plain ones
      // The checked request and xcb_request_check wait for the server's answer to each grab, so a
      // refusal is known before the next grab is sent.
      const TXcbReply<xcb_generic_error_t> error(
          xcb_request_check(FConnection, xcb_grab_key_checked(FConnection, 0, FRoot, grabbed, keycode,
                                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
      if (error) {
        const uint32_t code = error->error_code;
        // The error code is copied before Remove, which releases the grabs this chord already got
        // so that none stays held after the throw.
        Remove();
        RaiseRefused(Hotkey, code);
      }
      FGrabs.push_back({keycode, grabbed});
    }
  // Recorded only after every grab succeeded; the event filter matches presses against these
  // values.
  FKeycodes = keycodes;
  FModifiers = modifiers;
  FNumLock = numLock;
}

void TXcbGlobalHotkey::Remove() {
  for (const TGrab& grab : FGrabs)
    xcb_ungrab_key(FConnection, grab.Keycode, FRoot, grab.Modifiers);
  // Ungrab requests expect no reply, so the flush pushes them to the server now rather than
  // whenever the connection is next flushed.
  if (!FGrabs.empty()) xcb_flush(FConnection);
  FGrabs.clear();
  FKeycodes.clear();
  FModifiers = 0;
  FNumLock = 0;
}

bool TXcbGlobalHotkey::nativeEventFilter(const QByteArray& EventType, void* Message, qintptr*) {
  if (FGrabs.empty() || EventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(Message);
  // The mask strips the high bit that marks events sent by another client, so those count as
  // presses too.
  if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
  const auto* press = static_cast<const xcb_key_press_event_t*>(Message);
  if (press->event != FRoot) return false;
  if (std::find(FKeycodes.begin(), FKeycodes.end(), press->detail) == FKeycodes.end()) return false;
  constexpr uint16_t KeyboardModifiers = 0xFF; // Shift, Lock, Control, Mod1 .. Mod5
  // Lock bits and bits above the eight keyboard modifiers, such as mouse buttons, are ignored.
  // Example: a state of 0x1A (Mod1, Caps Lock, Num Lock) with FNumLock 0x10 leaves 0x08, which
  // matches an Alt-only chord.
  const uint16_t modifiers = press->state & KeyboardModifiers & ~(XCB_MOD_MASK_LOCK | FNumLock);
  if (modifiers != FModifiers) return false;
  // After Qt has handled the press: the window may then be activated with its time.
  QMetaObject::invokeMethod(
      &FQueue, [this] { Pressed(); }, Qt::QueuedConnection);
  // Returning false lets Qt go on handling the press.
  return false;
}
