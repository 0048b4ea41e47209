#include "GUI.Taskbar.X11.h"

#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace {

xcb_connection_t* Connection() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (application == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

struct TFreeReply {
  void operator()(void* Reply) const { std::free(Reply); }
};

xcb_atom_t Atom(xcb_connection_t* Connection, std::string_view Name) {
  const std::unique_ptr<xcb_intern_atom_reply_t, TFreeReply> reply(
      xcb_intern_atom_reply(Connection, xcb_intern_atom(Connection, 0, uint16_t(Name.size()), Name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

} // namespace

void SkipTaskList(QWidget& Window) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  const auto window = static_cast<xcb_window_t>(Window.winId());
  const xcb_atom_t state = Atom(connection, "_NET_WM_STATE");
  // The window is not mapped yet: its state is a property, which the toolkit keeps and
  // adds its own states to when it maps the window.
  std::vector<xcb_atom_t> states;
  const std::unique_ptr<xcb_get_property_reply_t, TFreeReply> current(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
  }
  for (const std::string_view name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    const xcb_atom_t atom = Atom(connection, name);
    if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                      states.data());
  xcb_flush(connection);
}

void ReserveStrut(QWidget& Window, const TStrut& Strut) {
  xcb_connection_t* connection = Connection();
  if (connection == nullptr) return;
  const auto window = static_cast<xcb_window_t>(Window.winId());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, Atom(connection, "_NET_WM_STRUT_PARTIAL"),
                      XCB_ATOM_CARDINAL, 32, uint32_t(Strut.size()), Strut.data());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, Atom(connection, "_NET_WM_STRUT"), XCB_ATOM_CARDINAL,
                      32, 4, Strut.data());
  xcb_flush(connection);
}
