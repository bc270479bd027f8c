// Building the plain chat message stanza and the forwarded payload, against the floor every outgoing stanza
// pays anyway: the client parsing the text it is handed and writing it to the wire.
#include "data/network/outgoing/outbox.h"
#include "xmpp/xml_element.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ostrel;

// Sets the attachment and reply fields together, so one build covers both. BM_BuildMessage and the
// floor use the same values, which keeps the two timings about the same stanza.
BuildOptions options()
{
    BuildOptions o;
    o.attachmentUrl = QStringLiteral("https://upload.example/abc/holiday%20photo.jpg");
    o.attachmentMime = QStringLiteral("image/jpeg");
    o.attachmentWidth = 1024;
    o.attachmentHeight = 768;
    o.replyToStanzaId = QStringLiteral("0f0e8c5a-33f7-4c52-9a4e-1a2b3c4d5e6f");
    return o;
}

// The ampersand and angle brackets can't stand in XML text as they are, so escaping is part of
// building this body and unescaping part of parsing it.
const QString kBody = QStringLiteral("See you at the station at 8 & don't forget the <tickets>!");
const QString kId = QStringLiteral("8d7f3b2a-1c4e-4f6a-9b8c-7d6e5f4a3b2c");

void BM_BuildMessage(benchmark::State &state)
{
    const BuildOptions o = options();
    for (auto _ : state)
        benchmark::DoNotOptimize(Outbox::buildMessage(QStringLiteral("bob@example.org"), kBody, kId, o));
}

void BM_ParseAndWriteFloor(benchmark::State &state)
{
    // Built once outside the loop, so only parse and toString are timed. The result of parse is
    // dereferenced directly, so this text has to be well-formed XML.
    const QString text = Outbox::buildMessage(QStringLiteral("bob@example.org"), kBody, kId, options());
    for (auto _ : state)
        benchmark::DoNotOptimize(xmpp::XmlElement::parse(text)->toString());
}

void BM_ForwardPayload(benchmark::State &state)
{
    // Filled once before the timed loop. The message has a body as well as an attachment with its
    // key, so the forward starts from a media message.
    ChatMessage m;
    m.localId = kId;
    m.stanzaId = QStringLiteral("S1");
    m.fromJid = QStringLiteral("carol@example.org/phone");
    m.body = kBody;
    m.attachmentUrl = QStringLiteral("https://upload.example/abc/holiday.jpg");
    m.attachmentMime = QStringLiteral("image/jpeg");
    m.attachmentKey = QStringLiteral("a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5");
    for (auto _ : state)
        benchmark::DoNotOptimize(Outbox::forwardPayload(m, QStringLiteral("bob@example.org"), QString()));
}

} // namespace

BENCHMARK(BM_BuildMessage);
BENCHMARK(BM_ParseAndWriteFloor);
BENCHMARK(BM_ForwardPayload);
