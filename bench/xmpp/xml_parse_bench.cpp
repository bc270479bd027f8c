// Parse + tree build of a typical ~1 KiB message stanza, against a bare QXmlStreamReader pass over the same bytes.
#include "xmpp/xml_element.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

QString typicalStanza()
{
    QString s = QStringLiteral(
        "<message xmlns=\"jabber:client\" from=\"alice@example.org/desk-4f2a9c1b\" to=\"bob@example.org\" "
        "type=\"chat\" id=\"9f1c2d3e-4b5a-6789-abcd-ef0123456789\">"
        "<body>Hey Bob, are we still on for lunch tomorrow? I found a new place near the station &amp; "
        "they have a terrace. Let me know &lt;soon&gt; so I can book a table for us.</body>"
        "<origin-id xmlns=\"urn:xmpp:sid:0\" id=\"9f1c2d3e-4b5a-6789-abcd-ef0123456789\"/>"
        "<stanza-id xmlns=\"urn:xmpp:sid:0\" by=\"bob@example.org\" id=\"lHY8oikAOwjAFDm4wZvXKVP7\"/>"
        "<request xmlns=\"urn:xmpp:receipts\"/><markable xmlns=\"urn:xmpp:chat-markers:0\"/>"
        "<active xmlns=\"http://jabber.org/protocol/chatstates\"/>"
        "<reply xmlns=\"urn:xmpp:message-reply:0\" id=\"0a1b2c3d-0000-1111-2222-333344445555\" "
        "to=\"bob@example.org\"/>"
        "<image xmlns=\"ostrel:media\" url=\"https://upload.example.org/file_share/abcdef0123456789/photo.jpg\" "
        "mime=\"image/jpeg\" width=\"1280\" height=\"960\" fname=\"photo.jpg\" fsize=\"245812\"/>"
        "<delay xmlns=\"urn:xmpp:delay\" from=\"example.org\" stamp=\"2026-12-17T19:06:07Z\"/>"
        "<store xmlns=\"urn:xmpp:hints\"/>"
        "<thread>c0ffee00-1234-5678-9abc-def012345678</thread>");
    while (s.size() < 1000)
        s += QStringLiteral("<x xmlns=\"urn:example:pad\" k=\"v\">pad</x>");
    s += QStringLiteral("</message>");
    return s;
}

void bareReaderPass(const QString &text)
{
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        const auto t = reader.readNext();
        benchmark::DoNotOptimize(t);
    }
}

void BM_BareStreamReader(benchmark::State &state)
{
    const QString text = typicalStanza();
    for (auto _ : state)
        bareReaderPass(text);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * 2);
    state.counters["stanzas_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareStreamReader);

// Tree build; reports its cost relative to the bare pass measured in the same run.
void BM_ParseTree(benchmark::State &state)
{
    const QString text = typicalStanza();
    for (auto _ : state) {
        auto tree = ostrel::xmpp::XmlElement::parse(text);
        benchmark::DoNotOptimize(tree);
    }
    // Same-run comparison: alternate both passes so cache and clock state are shared.
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 5000;
    Clock::duration bare{}, tree{};
    for (int i = 0; i < kRounds; ++i) {
        const auto a = Clock::now();
        bareReaderPass(text);
        const auto b = Clock::now();
        auto parsed = ostrel::xmpp::XmlElement::parse(text);
        benchmark::DoNotOptimize(parsed);
        const auto c = Clock::now();
        bare += b - a;
        tree += c - b;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * text.size() * 2);
    state.counters["stanza_bytes"] = double(text.toUtf8().size());
    state.counters["stanzas_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ratio_vs_raw"] = double(tree.count()) / double(bare.count());
}
BENCHMARK(BM_ParseTree);

} // namespace
