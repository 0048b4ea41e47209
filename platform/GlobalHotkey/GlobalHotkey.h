#pragma once

#include "Common.Exceptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// A system-wide hotkey: one key chord that reaches this program whichever window has the
// keyboard. The chord is a hotkey value of HotkeyKeys.h. Main thread only.
class TGlobalHotkey {
public:
  virtual ~TGlobalHotkey() = default;
  TGlobalHotkey() = default;
  TGlobalHotkey(const TGlobalHotkey&) = delete;
  TGlobalHotkey& operator=(const TGlobalHotkey&) = delete;

  // The desktop lets this program take system-wide hotkeys at all.
  virtual bool IsAvailable() const = 0;
  // Takes the chord (in place of one taken before). Raises EHotkeyError when the desktop
  // refuses it (another program holds it) or the key does not exist here; nothing is
  // held then.
  virtual void Install(uint16_t Hotkey) = 0;
  // Gives the chord back; nothing happens when none is held.
  virtual void Remove() = 0;

  // Runs on the main thread after each press of the chord, once the press is handled.
  void SetOnPressed(std::function<void()> Handler) { FOnPressed = std::move(Handler); }

protected:
  void Pressed() const {
    if (FOnPressed) FOnPressed();
  }

private:
  std::function<void()> FOnPressed;
};

// A chord the desktop refused, with the system's error code.
class EHotkeyError : public Exception {
public:
  EHotkeyError(const std::string& Message, uint32_t Code) : Exception(Message), FCode(Code) {}
  uint32_t Code() const { return FCode; }

private:
  uint32_t FCode;
};

// Where the desktop offers no system-wide hotkeys: nothing is ever taken.
class TNoGlobalHotkey final : public TGlobalHotkey {
public:
  bool IsAvailable() const override { return false; }
  void Install(uint16_t) override {}
  void Remove() override {}
};

// The desktop's hotkeys: a key grab on the X server where the application runs on X11
// without a Wayland session (under Xwayland a grab sees keys only while an X11 window
// has the focus), else none.
std::unique_ptr<TGlobalHotkey> CreateGlobalHotkey();
