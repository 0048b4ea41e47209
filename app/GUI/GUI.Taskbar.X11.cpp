#include "GUI.Taskbar.X11.h"

#include "PanelStrutsX11.h"
#include "X11Connection.h"

#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

// The native window as it is now: a change of flags may make it anew, after which the
// widget's own number can be the old one's.
xcb_window_t NativeWindow(QWidget& Window) {
  Window.winId();
  return static_cast<xcb_window_t>(Window.windowHandle()->winId());
}

} // namespace

void SkipTaskList(QWidget& Window) {
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return;
  const xcb_window_t window = NativeWindow(Window);
  const xcb_atom_t state = InternAtom(connection, "_NET_WM_STATE");
  // The window is not mapped yet: its state is a property, which the toolkit keeps and
  // adds its own states to when it maps the window.
  std::vector<xcb_atom_t> states;
  const TXcbReply<xcb_get_property_reply_t> current(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, state, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (current && current->format == 32 && current->type == XCB_ATOM_ATOM) {
    const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(current.get()));
    states.assign(values, values + xcb_get_property_value_length(current.get()) / 4);
  }
  for (const std::string_view name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    const xcb_atom_t atom = InternAtom(connection, name);
    if (atom != XCB_ATOM_NONE && std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
  }
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32, uint32_t(states.size()),
                      states.data());
  xcb_flush(connection);
}

void PlaceAsPanel(QWidget& Window) {
  SkipTaskList(Window);
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return;
  // Before the window is mapped the property is the request; 0xFFFFFFFF: every desktop.
  const uint32_t everyDesktop = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, NativeWindow(Window),
                      InternAtom(connection, "_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
  xcb_flush(connection);
  MarkRateDisplay(*Window.windowHandle());
}

void ReserveStrut(QWidget& Window, const TStrut& Strut) {
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return;
  const xcb_window_t window = NativeWindow(Window);
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, InternAtom(connection, "_NET_WM_STRUT_PARTIAL"),
                      XCB_ATOM_CARDINAL, 32, uint32_t(Strut.size()), Strut.data());
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, InternAtom(connection, "_NET_WM_STRUT"),
                      XCB_ATOM_CARDINAL, 32, 4, Strut.data());
  xcb_flush(connection);
}
