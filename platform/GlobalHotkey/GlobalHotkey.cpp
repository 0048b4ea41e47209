/*
 * Picks the hotkey implementation for the session: an X key grab on Qt's own xcb connection and
 * the first screen's root window, or the do-nothing one when Qt is not on xcb, a Wayland display
 * is set, or the connection or screen is missing.
 */
#include "GlobalHotkey.h"

#include "XcbGlobalHotkey.h"

#include <QGuiApplication>

std::unique_ptr<TGlobalHotkey> CreateGlobalHotkey() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr || QGuiApplication::platformName() != QLatin1String("xcb") ||
      !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
    return std::make_unique<TNoGlobalHotkey>();
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return std::make_unique<TNoGlobalHotkey>();
  xcb_connection_t* connection = x11->connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  if (screen == nullptr) return std::make_unique<TNoGlobalHotkey>();
  return std::make_unique<TXcbGlobalHotkey>(connection, screen->root);
}
