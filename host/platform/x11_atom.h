// The X11 atom of a name, as the window manager's properties and client messages need it.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::host::platform {

// XCB_ATOM_NONE when the server does not answer.
inline xcb_atom_t x11Atom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

} // namespace ostrel::host::platform
