/*
 * Reads the desktop panels' reserved edges (struts) from the X server through Qt's own xcb
 * connection and signals when they change. Windows lists the window manager's clients, or the
 * root's viewable children when there is no such list. Struts asks every listed window for its
 * strut and its rate-display mark in a single pipelined batch. It skips marked windows, and it
 * selects property-change events on each unmarked window it has not yet watched. The native event
 * filter then sees those notifications and restarts a zero-length single-shot timer, so a burst of
 * changes yields one Changed.
 */
#include "PanelStrutsX11.h"

#include "X11Connection.h"

#include <QCoreApplication>
#include <QWindow>

#include <algorithm>
#include <string_view>

namespace {

// The property that MarkRateDisplay sets and Struts looks for, so that consoles can recognise each
// other's windows.
constexpr std::string_view MarkName = "_QUORVANE_RATE_DISPLAY";

xcb_window_t RootOf(xcb_connection_t* Connection) {
  // The root window of the first screen in the connection setup.
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(Connection)).data;
  return screen != nullptr ? screen->root : xcb_window_t(XCB_WINDOW_NONE);
}

// A property of 32-bit values as its values (empty when missing or of another kind).
std::vector<uint32_t> Values(const TXcbReply<xcb_get_property_reply_t>& Reply) {
  // Only 32-bit properties are read; a missing property or one of another format gives an empty
  // list.
  if (!Reply || Reply->format != 32) return {};
  const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(Reply.get()));
  // The value length counts bytes, so dividing by 4 gives the number of 32-bit values; for
  // example, a 48-byte partial strut gives 12.
  return {values, values + xcb_get_property_value_length(Reply.get()) / 4};
}

} // namespace

void MarkRateDisplay(QWindow& Window) {
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return;
  const uint32_t mark = 1;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(Window.winId()),
                      InternAtom(connection, MarkName), XCB_ATOM_CARDINAL, 32, 1, &mark);
  // The property is flushed at once, so another console reading the windows sees the mark without
  // waiting for a later flush.
  xcb_flush(connection);
}

TPanelStrutsX11::TPanelStrutsX11(QObject* Parent) : QObject(Parent) {
  // A zero-interval single-shot timer merges all notifications handled in one event-loop pass into
  // a single Changed.
  FChanged.setSingleShot(true);
  FChanged.setInterval(0);
  connect(&FChanged, &QTimer::timeout, this, &TPanelStrutsX11::Changed);
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return;
  // Without an xcb connection the atoms stay 0 and nothing is watched or filtered.
  FAtoms = {InternAtom(connection, "_NET_WM_STRUT_PARTIAL"), InternAtom(connection, "_NET_WM_STRUT"),
            InternAtom(connection, "_NET_CLIENT_LIST"), InternAtom(connection, MarkName)};
  // Watching the root delivers changes of _NET_CLIENT_LIST.
  Watch(RootOf(connection));
  QCoreApplication::instance()->installNativeEventFilter(this);
}

TPanelStrutsX11::~TPanelStrutsX11() {
  // The application may already be gone when this object is destroyed, and then there is no filter
  // left to remove.
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool TPanelStrutsX11::Available() const { return QtX11Connection() != nullptr; }

std::vector<uint32_t> TPanelStrutsX11::Windows() {
  xcb_connection_t* connection = QtX11Connection();
  const xcb_window_t root = RootOf(connection);
  // The length is counted in 32-bit units, so up to 65536 window ids are read.
  const TXcbReply<xcb_get_property_reply_t> clients(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, FAtoms.ClientList, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
  if (clients && clients->type == XCB_ATOM_WINDOW) return Values(clients);
  // No window manager keeps a list: the root's mapped windows.
  const TXcbReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  // All attribute requests go out before any reply is awaited, so the whole tree costs one round
  // trip.
  std::vector<xcb_get_window_attributes_cookie_t> cookies;
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
    cookies.push_back(xcb_get_window_attributes(connection, children[i]));
  std::vector<uint32_t> windows;
  for (size_t i = 0; i < cookies.size(); ++i) {
    const TXcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, cookies[i], nullptr));
    // Only viewable windows can hold a panel that is on screen.
    if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) windows.push_back(children[i]);
  }
  return windows;
}

std::vector<TStrut> TPanelStrutsX11::Struts() {
  xcb_connection_t* connection = QtX11Connection();
  if (connection == nullptr) return {};
  const std::vector<uint32_t> windows = Windows();
  struct TAsked {
    xcb_get_property_cookie_t Partial, Plain, Mark;
  };
  std::vector<TAsked> asked;
  // The three property requests for every window are sent before any reply is read, again in one
  // round trip.
  for (const uint32_t window : windows)
    asked.push_back({xcb_get_property(connection, 0, window, FAtoms.StrutPartial, XCB_ATOM_CARDINAL, 0, 12),
                     xcb_get_property(connection, 0, window, FAtoms.Strut, XCB_ATOM_CARDINAL, 0, 4),
                     xcb_get_property(connection, 0, window, FAtoms.Mark, XCB_ATOM_CARDINAL, 0, 1)});
  // Windows gone from the list are forgotten: their numbers may come back as new windows.
  std::erase_if(FWatched, [&](uint32_t Window) {
    // The root is always kept, since its client list must stay watched.
    return Window != RootOf(connection) && std::find(windows.begin(), windows.end(), Window) == windows.end();
  });
  std::vector<TStrut> struts;
  // Rebuilt at every reading, so a window that loses its mark counts as a panel again.
  FDisplays.clear();
  for (size_t i = 0; i < windows.size(); ++i) {
    const TXcbReply<xcb_get_property_reply_t> partial(xcb_get_property_reply(connection, asked[i].Partial, nullptr));
    const TXcbReply<xcb_get_property_reply_t> plain(xcb_get_property_reply(connection, asked[i].Plain, nullptr));
    const TXcbReply<xcb_get_property_reply_t> mark(xcb_get_property_reply(connection, asked[i].Mark, nullptr));
    // A marked window is neither watched nor counted, so a display's own strip never shifts any
    // display.
    if (!Values(mark).empty()) {
      FDisplays.insert(windows[i]);
      continue;
    }
    Watch(windows[i]);
    const std::vector<uint32_t> partialValues = Values(partial);
    const std::vector<uint32_t> plainValues = Values(plain);
    TStrut strut{};
    // The partial strut is used only when it has exactly as many values as TStrut; otherwise the
    // plain strut is tried.
    if (partialValues.size() == strut.size()) {
      std::copy(partialValues.begin(), partialValues.end(), strut.begin());
    } else if (plainValues.size() == 4) {
      // The older property reserves along the whole edge.
      std::copy(plainValues.begin(), plainValues.end(), strut.begin());
      // Per the EWMH layout, indices 5, 7, 9 and 11 are the end coordinates of each edge's range;
      // setting them to 0xFFFF while the starts stay 0 makes each range span the whole edge.
      for (size_t end = 5; end < strut.size(); end += 2)
        strut[end] = 0xFFFF;
    }
    // A window without either property, or with all values zero, reserves nothing and is left out.
    if (strut != TStrut{}) struts.push_back(strut);
  }
  return struts;
}

void TPanelStrutsX11::Watch(uint32_t Window) {
  // A set insertion that finds the window already present means its events are already selected.
  if (Window == XCB_WINDOW_NONE || !FWatched.insert(Window).second) return;
  xcb_connection_t* connection = QtX11Connection();
  const TXcbReply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, Window), nullptr));
  if (!attributes) return;
  // your_event_mask is this client's current selection; adding to it keeps whatever Qt already
  // asked for on its own windows and on the root.
  const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
  if (mask != attributes->your_event_mask) xcb_change_window_attributes(connection, Window, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(connection);
}

bool TPanelStrutsX11::nativeEventFilter(const QByteArray& EventType, void* Message, qintptr*) {
  if (EventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(Message);
  // The top bit only marks a sent event, so it is masked off before the type is compared.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
  const bool strut = notify->atom == FAtoms.StrutPartial || notify->atom == FAtoms.Strut;
  // A display's strip never moves a display: only panels' struts and the list of clients.
  if ((strut && !FDisplays.contains(notify->window)) || notify->atom == FAtoms.ClientList) FChanged.start();
  // Events are never consumed, so Qt still handles its own windows' property changes.
  return false;
}
