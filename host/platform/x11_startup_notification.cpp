/*
 * Ends a launcher's busy feedback and tags a window with the id of its launch, both over Qt's own
 * xcb connection. For the end, the id is quoted into a remove message, the message is cut into
 * fixed pieces, and each piece travels as one client message to the root window. Without a usable
 * connection, an id or the needed atoms, the X11 functions return before sending any of it. The
 * two text functions need no connection.
 */
#include "host/platform/x11_startup_notification.h"

#include "host/platform/x11_atom.h"

#include <QGuiApplication>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::host::platform {

namespace {
// An X client message carries 20 data bytes, so one piece fills one event.
constexpr int kPieceBytes = 20;

xcb_connection_t *x11Connection()
{
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    // A connection in an error state counts as none, so callers have a single null check.
    return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}
} // namespace

QList<QByteArray> startupInfoPieces(const QByteArray &message)
{
    QByteArray bytes = message;
    // The NUL is added before cutting: 19 bytes of text make one piece, 20 bytes make two, the
    // second all zeros.
    bytes.append('\0');
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size(); at += kPieceBytes) {
        QByteArray piece = bytes.mid(at, kPieceBytes);
        // Padding to full length matters because endX11Startup copies kPieceBytes from every
        // piece.
        piece.append(QByteArray(kPieceBytes - piece.size(), '\0'));
        pieces << piece;
    }
    return pieces;
}

QByteArray startupRemoveMessage(const QByteArray &startupId)
{
    QByteArray quoted;
    for (const char c : startupId) {
        if (c == ' ' || c == '"' || c == '\\')
            quoted.append('\\');
        quoted.append(c);
    }
    return QByteArrayLiteral("remove: ID=") + quoted;
}

void markX11StartupWindow(QWidget *window, const QByteArray &startupId)
{
    xcb_connection_t *connection = x11Connection();
    // internalWinId() does not create a native window, so the window must already have one.
    if (startupId.isEmpty() || !connection || !window || window->internalWinId() == 0)
        return;
    const xcb_atom_t idAtom = x11Atom(connection, "_NET_STARTUP_ID");
    const xcb_atom_t utf8 = x11Atom(connection, "UTF8_STRING");
    if (idAtom == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE)
        return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->internalWinId()), idAtom, utf8, 8,
                        uint32_t(startupId.size()), startupId.constData());
    xcb_flush(connection);
}

void endX11Startup(const QByteArray &startupId)
{
    xcb_connection_t *connection = x11Connection();
    if (startupId.isEmpty() || !connection)
        return;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t begin = x11Atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = x11Atom(connection, "_NET_STARTUP_INFO");
    if (!screen || begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE)
        return;
    // The messages name a window of the sender's own, as the protocol asks; a throwaway one serves.
    const xcb_window_t sender = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    bool first = true;
    for (const QByteArray &piece : startupInfoPieces(startupRemoveMessage(startupId))) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender;
        event.type = first ? begin : more;
        std::memcpy(event.data.data8, piece.constData(), kPieceBytes);
        // The root window's property-change mask selects who receives the event.
        xcb_send_event(connection, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                       reinterpret_cast<const char *>(&event));
        first = false;
    }
    xcb_destroy_window(connection, sender);
    xcb_flush(connection);
}

} // namespace ostrel::host::platform
