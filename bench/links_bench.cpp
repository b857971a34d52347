// Throughput of the link readers on large built inputs: the fields of a
// ~32 MiB binary Word text (8-bit and UTF-16 pieces, a field every few
// hundred characters) and a ~32 MiB RTF of fields, formatting groups and
// an object's hex data, in input bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "links/links.h"
#include "support/links_builder.h"

namespace {

constexpr size_t kTarget = size_t{32} << 20;

const linkfix::WordStreams& WordFixture() {
    static const linkfix::WordStreams w = [] {
        std::vector<linkfix::Piece> pieces;
        size_t total = 0;
        for (int k = 0; total < kTarget; ++k) {
            std::u16string text;
            while (text.size() < 64 * 1024) {
                text += u"Paragraph text of an ordinary document, with a field: ";
                text += u"\x13 HYPERLINK \"https://example.org/page\" \x14" u"link\x15 and a page \x13 PAGE \x14" u"3\x15.\r";
            }
            const bool compressed = k % 2 == 0;
            total += text.size() * (compressed ? 1 : 2);
            pieces.push_back({text, compressed});
        }
        return linkfix::Word(pieces);
    }();
    return w;
}

void BM_WordBinaryFields(benchmark::State& state) {
    const linkfix::WordStreams& w = WordFixture();
    for (auto _ : state) {
        LinkScan s;
        FindWordBinaryFields(ByteView{w.WordDocument.data(), w.WordDocument.size()}, ByteView{},
                             ByteView{w.Table.data(), w.Table.size()}, "WordDocument", &s);
        benchmark::DoNotOptimize(s.Links.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.WordDocument.size()));
}
BENCHMARK(BM_WordBinaryFields)->Unit(benchmark::kMillisecond);

const std::string& RtfFixture() {
    static const std::string rtf = [] {
        std::string s = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}";
        const std::string object = "{\\object\\objemb{\\*\\objclass Package}{\\*\\objdata " +
                                   linkfix::HexText(linkfix::Ole1Embedded("Package", linkfix::Bytes(256 * 1024, 0x41))) +
                                   "}}";
        while (s.size() < kTarget) {
            for (int k = 0; k < 2000; ++k)
                s += "{\\pard\\plain \\f0\\fs24 Some text \\'e9t\\'e9 with {\\b bold} and a field "
                     "{\\field{\\*\\fldinst { HYPERLINK \"https://example.org/\" }}{\\fldrslt {link}}}\\par}\n";
            s += object;
        }
        s += "}";
        return s;
    }();
    return rtf;
}

void BM_RtfLinks(benchmark::State& state) {
    const std::string& rtf = RtfFixture();
    for (auto _ : state) {
        LinkScan s;
        ScanRtfLinks(ByteView{reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()}, "rtf", &s);
        benchmark::DoNotOptimize(s.Links.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rtf.size()));
}
BENCHMARK(BM_RtfLinks)->Unit(benchmark::kMillisecond);

// The text pass alone (no object decoding).
void BM_RtfFieldPass(benchmark::State& state) {
    const std::string& rtf = RtfFixture();
    for (auto _ : state) {
        LinkScan s;
        FindRtfFieldsAndTemplates(ByteView{reinterpret_cast<const uint8_t*>(rtf.data()), rtf.size()}, "rtf", &s,
                                  nullptr);
        benchmark::DoNotOptimize(s.Links.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(rtf.size()));
}
BENCHMARK(BM_RtfFieldPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
