#pragma once

#include <windows.h>

#include <cstdint>

// A stand-in for the shell's taskbar in the test's own process: a top-level window of
// class "Shell_TrayWnd" with a real comctl32 rebar of two bands. The rebar keeps the size
// it is given, so that what a resize leaves is what the hook library let through.
//
// The taskbar window also serves a second process that plays the console: it answers
// the two requests below by posting RequestDone to the requesting
// thread (lParam), after every message posted before the request has been handled.
class TFakeTaskbar {
public:
  static constexpr UINT CreateTopLevelRequest = WM_APP + 1; // create (and destroy) a top-level window first
  static constexpr UINT SyncRequest = WM_APP + 2;
  static constexpr UINT RequestDone = WM_APP + 3;

  TFakeTaskbar();
  ~TFakeTaskbar();
  TFakeTaskbar(const TFakeTaskbar&) = delete;
  TFakeTaskbar& operator=(const TFakeTaskbar&) = delete;

  HWND Shell() const { return FShell; }
  HWND Rebar() const { return FRebar; }

  // Posts "SetRebarSize" to the rebar and handles it, as the console posts it before
  // each of its resizings.
  void PostLimits(WPARAM MaxWidth, LPARAM MaxHeight) const;
  // Resizes and moves the rebar as SetWindowPos does; returns its rectangle afterwards
  // in the taskbar's client coordinates.
  RECT SetRebarPos(int X, int Y, int Width, int Height, UINT Flags) const;
  RECT RebarRect() const;

private:
  HWND FShell = nullptr;
  HWND FRebar = nullptr;
};

// The registered message "SetRebarSize".
UINT RebarSizeMessage();
// Handles every message waiting for this thread.
void PumpMessages();
// Creates an unowned top-level window and destroys it again, which calls the shell hooks.
void CreateTopLevelWindow();
