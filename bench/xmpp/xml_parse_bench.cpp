// Parse + tree build of a typical ~1 KiB message stanza against bare parser passes over the same stanza (expat over
// its UTF-8 bytes, QXmlStreamReader over its text), and the cost per byte of hostile frames (many attributes, many
// prefix declarations) against the ordinary stanza's.
#include "xmpp/xml_element.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace {

using ostrel::xmpp::XmlElement;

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

// Accepted, but as costly as the bounds allow: 64 nested elements that each declare 128 prefixes and carry
// 128 prefixed attributes (256 in all), and leaves that use prefixes declared at every level.
QString hostileAcceptedFrame()
{
    constexpr int kLevels = 64;
    constexpr int kDeclarations = 128;
    QString s = QStringLiteral("<message xmlns=\"jabber:client\" from=\"mallory@example.org/x\" to=\"bob@example.org\">");
    for (int level = 0; level < kLevels; ++level) {
        s += QStringLiteral("<e%1").arg(level);
        for (int i = 0; i < kDeclarations; ++i)
            s += QStringLiteral(" xmlns:p%1_%2=\"urn:p:%1:%2\"").arg(level).arg(i);
        for (int i = 0; i < kDeclarations; ++i)
            s += QStringLiteral(" p%1_%2:a=\"v\"").arg(level).arg(i);
        s += QLatin1Char('>');
    }
    for (int level = 0; level < kLevels; ++level)
        s += QStringLiteral("<p%1_%2:leaf/>").arg(level).arg(level % 128);
    for (int level = kLevels - 1; level >= 0; --level)
        s += QStringLiteral("</e%1>").arg(level);
    s += QStringLiteral("</message>");
    return s;
}

// Refused: ~230 KiB with 26,000 attributes on one element.
QString hostileRefusedFrame()
{
    QString s = QStringLiteral("<message xmlns=\"jabber:client\" from=\"mallory@example.org/x\"><x");
    for (int i = 0; i < 26000; ++i)
        s += QStringLiteral(" a%1=\"\"").arg(i);
    s += QStringLiteral("/></message>");
    return s;
}

void onStart(void *, const XML_Char *, const XML_Char **) {}
void onEnd(void *, const XML_Char *) {}
void onText(void *, const XML_Char *, int) {}

// A bare expat pass with empty handlers, on a parser reset between passes as the tree build does.
class BareExpat {
public:
    BareExpat() : _parser(XML_ParserCreate("UTF-8")) {}
    ~BareExpat() { XML_ParserFree(_parser); }
    BareExpat(const BareExpat &) = delete;
    BareExpat &operator=(const BareExpat &) = delete;

    void pass(const QByteArray &utf8)
    {
        XML_ParserReset(_parser, "UTF-8");
        XML_SetElementHandler(_parser, onStart, onEnd);
        XML_SetCharacterDataHandler(_parser, onText);
        const auto status = XML_Parse(_parser, utf8.constData(), int(utf8.size()), XML_TRUE);
        benchmark::DoNotOptimize(status);
    }

private:
    XML_Parser _parser;
};

void bareReaderPass(const QString &text)
{
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        const auto t = reader.readNext();
        benchmark::DoNotOptimize(t);
    }
}

void treeBuild(const QString &text)
{
    auto tree = XmlElement::parse(text);
    benchmark::DoNotOptimize(tree);
}

// Median time of each function over interleaved rounds, so they share cache and clock state and a round slowed
// by other work on the machine does not count.
std::vector<double> interleavedNs(const std::vector<std::function<void()>> &passes, int rounds)
{
    using Clock = std::chrono::steady_clock;
    std::vector<std::vector<double>> samples(passes.size());
    for (int i = 0; i < rounds; ++i) {
        for (size_t p = 0; p < passes.size(); ++p) {
            const auto a = Clock::now();
            passes[p]();
            samples[p].push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count());
        }
    }
    std::vector<double> out;
    for (auto &s : samples) {
        std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
        out.push_back(s[s.size() / 2]);
    }
    return out;
}

void BM_BareExpat(benchmark::State &state)
{
    const QByteArray utf8 = typicalStanza().toUtf8();
    BareExpat expat;
    for (auto _ : state)
        expat.pass(utf8);
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8.size());
    state.counters["stanzas_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareExpat);

void BM_BareStreamReader(benchmark::State &state)
{
    const QString text = typicalStanza();
    for (auto _ : state)
        bareReaderPass(text);
    state.SetBytesProcessed(int64_t(state.iterations()) * text.toUtf8().size());
    state.counters["stanzas_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareStreamReader);

// Tree build from the text the socket delivers; bytes are the stanza's UTF-8 (wire) bytes.
void BM_ParseTree(benchmark::State &state)
{
    const QString text = typicalStanza();
    const QByteArray utf8 = text.toUtf8();
    for (auto _ : state)
        treeBuild(text);
    BareExpat expat;
    const auto ns = interleavedNs({[&] { expat.pass(utf8); }, [&] { bareReaderPass(text); }, [&] { treeBuild(text); }},
                                  20000);
    state.SetBytesProcessed(int64_t(state.iterations()) * utf8.size());
    state.counters["stanza_bytes"] = double(utf8.size());
    state.counters["stanzas_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["ratio_vs_expat"] = ns[2] / ns[0];
    state.counters["ratio_vs_qxmlstream"] = ns[2] / ns[1];
}
BENCHMARK(BM_ParseTree);

// Cost per byte of a hostile frame over that of the ordinary stanza, measured interleaved.
void hostileCase(benchmark::State &state, const QString &hostile)
{
    const QString ordinary = typicalStanza();
    const double hostileBytes = double(hostile.toUtf8().size());
    const double ordinaryBytes = double(ordinary.toUtf8().size());
    for (auto _ : state)
        treeBuild(hostile);
    const int ordinaryRepeats = std::max(1, int(hostileBytes / ordinaryBytes));
    const QByteArray ordinaryUtf8 = ordinary.toUtf8();
    const QByteArray hostileUtf8 = hostile.toUtf8();
    // Separate parsers: a reset parser keeps the size of the name tables a large frame grew.
    BareExpat expat;
    BareExpat hostileExpat;
    const auto ns = interleavedNs({[&] {
                                       for (int i = 0; i < ordinaryRepeats; ++i)
                                           treeBuild(ordinary);
                                   },
                                   [&] { treeBuild(hostile); },
                                   [&] {
                                       for (int i = 0; i < ordinaryRepeats; ++i)
                                           expat.pass(ordinaryUtf8);
                                   },
                                   [&] { hostileExpat.pass(hostileUtf8); }},
                                  100);
    state.SetBytesProcessed(int64_t(state.iterations() * hostileBytes));
    state.counters["frame_bytes"] = hostileBytes;
    state.counters["per_byte_ratio_vs_ordinary"] = (ns[1] / hostileBytes) / (ns[0] / (ordinaryRepeats * ordinaryBytes));
    // The same ratio for a bare expat pass: the part of the cost that is the tokenizer's.
    state.counters["bare_expat_per_byte_ratio"] = (ns[3] / hostileBytes) / (ns[2] / (ordinaryRepeats * ordinaryBytes));
}

void BM_HostileAttributesAndPrefixes(benchmark::State &state)
{
    const QString frame = hostileAcceptedFrame();
    if (!XmlElement::parse(frame)) {
        state.SkipWithError("the hostile frame should be within the bounds");
        return;
    }
    hostileCase(state, frame);
}
BENCHMARK(BM_HostileAttributesAndPrefixes)->Unit(benchmark::kMicrosecond);

void BM_HostileManyAttributesRefused(benchmark::State &state)
{
    const QString frame = hostileRefusedFrame();
    if (XmlElement::parse(frame)) {
        state.SkipWithError("the hostile frame should be refused");
        return;
    }
    hostileCase(state, frame);
}
BENCHMARK(BM_HostileManyAttributesRefused)->Unit(benchmark::kMicrosecond);

} // namespace
