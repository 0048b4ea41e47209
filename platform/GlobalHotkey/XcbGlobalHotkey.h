#pragma once

#include "GlobalHotkey.h"

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <xcb/xcb.h>

#include <cstdint>
#include <vector>

// A hotkey taken by grabbing its key on the root window of Qt's own X connection. A grab
// matches the modifiers exactly, so each chord is grabbed four times: alone, with Caps
// Lock, with Num Lock and with both. The press arrives through a native event filter
// that lets Qt go on handling it (Qt then records the key's time, which activating a
// window needs against focus-stealing prevention); the handler runs queued after it.
class TXcbGlobalHotkey final : public TGlobalHotkey, private QAbstractNativeEventFilter {
public:
  // Connection and Root are Qt's; the connection must outlive the object.
  TXcbGlobalHotkey(xcb_connection_t* Connection, xcb_window_t Root);
  ~TXcbGlobalHotkey() override;

  bool IsAvailable() const override { return true; }
  void Install(uint16_t Hotkey) override;
  void Remove() override;

private:
  struct TGrab {
    xcb_keycode_t Keycode;
    uint16_t Modifiers;
  };

  bool nativeEventFilter(const QByteArray& EventType, void* Message, qintptr* Result) override;
  // The modifier mask (Mod1..Mod5) that holds a key of the keysym; 0 when none does.
  uint16_t ModifierMaskOf(uint32_t KeySym) const;
  std::vector<xcb_keycode_t> KeycodesOf(uint32_t KeySym) const;

  xcb_connection_t* FConnection;
  xcb_window_t FRoot;
  std::vector<TGrab> FGrabs;
  std::vector<xcb_keycode_t> FKeycodes; // of the chord held
  uint16_t FModifiers = 0;              // of the chord held, without the locks
  uint16_t FNumLock = 0;                // the Num Lock modifier's mask
  QObject FQueue;                       // presses queued to it go with the object
};
