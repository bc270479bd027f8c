// One account of a call test in its own process: a messaging service on a real store, a call session with
// webrtcbin media (a test tone in, a fake sink out), driven by lines on stdin, reporting on stdout.
//
//   call_peer_driver --port N --ca FILE --user bob --password bobpass [--tone 440] [--relay-only] [--sound-server]
// With --sound-server the media use the program's own capture and playback on the sound server that the
// environment names (PULSE_SERVER, PULSE_SOURCE, PULSE_SINK) instead of the tone and the fake sink.
// stdin:  "call <jid>", "answer", "decline", "end", "mute", "raw <stanza>", "quit"
// stdout: "ready", "e2e done|unavailable", "state ...", "log ...", "signal ...", "bye"
#include "data/local/chat_database.h"
#include "data/network/call/call_session.h"
#include "data/network/connection/iq_channel.h"
#include "data/network/credentials/memory_secure_store.h"
#include "data/network/xmpp_event.h"
#include "data/network/xmpp_service.h"
#include "data/network/xmpp_service_parts.h"
#include "data/network/e2e/xmpp_service_e2e.h"
#include "support/coro_helpers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace ostrel;

namespace {

void say(const QString &line)
{
    std::cout << line.toStdString() << std::endl;
}

const char *statusName(CallStatus s)
{
    return std::array{"ringing", "connecting", "active", "ended"}[int(s)];
}

const char *outcomeName(CallOutcome o)
{
    return std::array{"completed", "missed", "declined", "canceled", "noAnswer", "busy"}[int(o)];
}

const char *directionName(CallDirection d)
{
    return d == CallDirection::incoming ? "incoming" : "outgoing";
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // GStreamer is quiet unless CALL_DRIVER_GST_DEBUG names what to log (to GST_DEBUG_FILE when set).
    const QByteArray gstDebug = qgetenv("CALL_DRIVER_GST_DEBUG");
    qputenv("GST_DEBUG", gstDebug.isEmpty() ? QByteArray("0") : gstDebug);
    QCommandLineParser args;
    args.addOptions({{"port", "https port", "port"},
                     {"ca", "CA file", "file"},
                     {"user", "local part", "user"},
                     {"password", "password", "password"},
                     {"tone", "tone Hz", "hz", "440"},
                     {"relay-only", "relayed ICE only"},
                     {"sound-server", "the program's own audio source and sink"}});
    args.process(app);

    if (args.isSet("relay-only")) {
        CallPrefsData prefs = CallPrefs::value();
        prefs.allowP2p = false;
        CallPrefs::setValue(prefs);
    }

    QTemporaryDir dir;
    const QString jid = args.value("user") + QStringLiteral("@localhost");
    std::unique_ptr<ChatDatabase> db =
        test::runTask(ChatDatabase::open(dir.path(), ChatDatabase::dbNameForJid(jid))).value_or(nullptr);
    if (!db) {
        say(QStringLiteral("error store"));
        return 2;
    }

    XmppServiceOptions options;
    options.port = quint16(args.value("port").toInt());
    options.caCertificateFiles = {args.value("ca")};
    // The service's log on stderr with CALL_DRIVER_TRACE set (the end-to-end test then forwards it).
    const bool trace = qEnvironmentVariableIsSet("CALL_DRIVER_TRACE");
    const QString tag = args.value("user");
    // "e2e" once the encryption layer's start has finished one way or the other: the fingerprint then
    // travels encrypted as in the program.
    bool e2eReported = false;
    options.logSink = [trace, tag, &e2eReported](xmpp::LogLevel, const QString &line) {
        if (trace)
            std::cerr << tag.toStdString() << ": " << line.toStdString() << std::endl;
        if (!e2eReported && line.startsWith(QLatin1String("[e2e] ")) &&
            (line.contains(QLatin1String("bootstrap done")) || line.contains(QLatin1String("bootstrap failed")) ||
             line.contains(QLatin1String("link it or enter the phrase")))) {
            e2eReported = true;
            say(QStringLiteral("e2e ") + (line.contains(QLatin1String("done")) ? QStringLiteral("done")
                                                                                 : QStringLiteral("unavailable")));
        }
    };
    XmppService service(db.get(), std::make_shared<MemorySecureStore>(), QStringLiteral("localhost"), dir.path(), jid,
                        args.value("password"), options);
    installE2eLayer(service);
    service.initialize();

    CallCubit cubit;
    CallSessionPorts ports;
    ports.ownBareJid = [&service] { return service.ownBareJid(); };
    ports.transport = callSignalTransportFor(service);
    ports.refreshCallHistory = [&service](const QString &peer) {
        HistoryRequest request;
        request.chatJid = peer;
        request.maxPages = 1;
        (void)service.requestChatHistory(request);
    };
    auto turn = std::make_shared<TurnCredentialsService>(TurnCredentialsService::forXmpp(service));
    ports.fetchTurnCredentials = [turn] { return turn->fetch(); };
    WebrtcMediaOptions media;
    if (!args.isSet("sound-server")) {
        media.source = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(args.value("tone"));
        media.sink = QStringLiteral("fakesink sync=false");
    }
    media.localAddresses = {QStringLiteral("127.0.0.1")};
    CallSession session(ports, &cubit, webrtcCallMediaFactory(media));
    QObject::connect(&service, &XmppService::callSignals, &session, &CallSession::onIncoming);

    QObject::connect(&service, &XmppService::callSignals, [](const IncomingCallSignal &s) {
        say(QStringLiteral("signal %1 %2 %3 carbon=%4 archive=%5")
                .arg(callSignalKindName(s.signal.kind), s.from, s.signal.session.isEmpty() ? "-" : s.signal.session)
                .arg(int(s.sentCarbon))
                .arg(int(s.fromArchive)));
    });
    QObject::connect(&cubit, &CallCubit::stateChanged, [](const CallState &s) {
        say(QStringLiteral("state active=%1 status=%2 dir=%3 peer=%4 key=%5 verified=%6 reason=%7 elapsed=%8 muted=%9 noaudio=%10")
                .arg(int(s.active))
                .arg(statusName(s.status), directionName(s.direction), s.peer.jid.isEmpty() ? "-" : s.peer.jid,
                     s.safetyKey.isEmpty() ? "-" : s.safetyKey.join(','))
                .arg(int(s.safetyVerified))
                .arg(s.endReason ? int(*s.endReason) : -1)
                .arg(s.elapsed)
                .arg(int(s.muted))
                .arg(int(s.noAudio)));
    });
    QObject::connect(&cubit, &CallCubit::logChanged, [](const QList<CallLogEntry> &log) {
        if (log.isEmpty())
            return;
        const CallLogEntry &e = log.front();
        say(QStringLiteral("log %1 %2 %3 %4 count=%5")
                .arg(outcomeName(e.outcome), directionName(e.direction), e.peer.jid)
                .arg(e.durationSeconds)
                .arg(log.size()));
    });
    // "ready" once the server has taken this session's carbons switch: the service sends its own before the
    // connected event, and one session's stanzas are handled in order, so when this second one is answered
    // copies of the account's other devices' messages reach this one.
    bool announced = false;
    QObject::connect(&service, &XmppService::state, [&service, &announced](const XmppEvent &e) {
        if (typeOf(e) != XmppEventType::connected || announced)
            return;
        announced = true;
        const QString id = XmppService::newStanzaId();
        const QString iq =
            QStringLiteral(R"(<iq type="set" id="%1"><enable xmlns="urn:xmpp:carbons:2"/></iq>)").arg(id);
        [](XmppService *s, QString iq, QString id) -> QCoro::Task<> {
            const auto reply = co_await s->parts().iq().sendRawIq(iq, id, std::chrono::seconds(60));
            say(reply && reply->attribute(u"type") == QLatin1String("result") ? QStringLiteral("ready")
                                                                               : QStringLiteral("error carbons"));
        }(&service, iq, id);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    auto handle = [&](const QString &line) {
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (command == QLatin1String("call")) {
            (void)session.call(CallPeer::of(rest, rest.section(QLatin1Char('@'), 0, 0)));
        } else if (command == QLatin1String("answer")) {
            (void)session.answerFromUi();
        } else if (command == QLatin1String("decline")) {
            session.decline();
        } else if (command == QLatin1String("end")) {
            session.end();
        } else if (command == QLatin1String("mute")) {
            cubit.toggleMute();
        } else if (command == QLatin1String("raw")) {
            service.sendSignal(rest);
        } else if (command == QLatin1String("quit")) {
            QCoreApplication::quit();
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        // Several commands may arrive in one read.
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            handle(line);
        }
    });

    service.connect();
    const int rc = app.exec();
    session.dispose();
    say(QStringLiteral("bye"));
    return rc;
}
