// Asks an X11 window to close the way a window manager does: WM_DELETE_WINDOW in a WM_PROTOCOLS message.
// Usage: x11_close_window WINDOW_ID (decimal or 0x hex)
// Or listens as a launcher does for startup-notification messages on the root window, writing each one
// (assembled from its pieces) as a line to FILE: x11_close_window --watch-startup FILE
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    auto *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}
} // namespace

int watchStartup(const char *file)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t begin = atom(c, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(c, "_NET_STARTUP_INFO");
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Ready: the caller waits for the file to exist.
    if (FILE *f = std::fopen(file, "a"))
        std::fclose(f);
    std::string message;
    while (xcb_generic_event_t *event = xcb_wait_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto *m = reinterpret_cast<xcb_client_message_event_t *>(event);
            if (m->format == 8 && (m->type == begin || m->type == more)) {
                if (m->type == begin)
                    message.clear();
                const char *bytes = reinterpret_cast<const char *>(m->data.data8);
                const std::size_t length = strnlen(bytes, 20);
                message.append(bytes, length);
                if (length < 20) {
                    if (FILE *f = std::fopen(file, "a")) {
                        std::fprintf(f, "%s\n", message.c_str());
                        std::fclose(f);
                    }
                    message.clear();
                }
            }
        }
        std::free(event);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--watch-startup") == 0)
        return watchStartup(argv[2]);
    if (argc != 2)
        return 2;
    const auto window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(c, "WM_PROTOCOLS");
    event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
    // A round trip, so the server has handled the request before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}
