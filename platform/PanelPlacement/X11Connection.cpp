/*
 * Finds Qt's own xcb connection through its native interface, and interns atoms on that connection
 * with a blocking round trip.
 */
#include "X11Connection.h"

#include <QCoreApplication>
#include <QGuiApplication>

xcb_connection_t* QtX11Connection() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // Only the xcb platform has an X connection; a non-GUI application or another platform yields
  // null.
  if (application == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t InternAtom(xcb_connection_t* Connection, std::string_view Name) {
  const TXcbReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(Connection, xcb_intern_atom(Connection, 0, uint16_t(Name.size()), Name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}
