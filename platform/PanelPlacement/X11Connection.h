#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>

// Qt's own connection to the X server and the small helpers its users share.

// Null outside Qt's xcb platform.
xcb_connection_t* QtX11Connection();

struct TFreeXcbReply {
  void operator()(void* Reply) const { std::free(Reply); }
};
template <typename T> using TXcbReply = std::unique_ptr<T, TFreeXcbReply>;

// The atom of Name (XCB_ATOM_NONE when the server does not answer).
xcb_atom_t InternAtom(xcb_connection_t* Connection, std::string_view Name);
