#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/inflate.h"

namespace {

std::vector<uint8_t> Deflate(const std::string& text, bool raw) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, text.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Inflate, EndsAsTheStreamSays) {
    const std::string text(100000, 'A');
    const auto z = Deflate(text, false);
    const auto raw = Deflate(text, true);
    struct Case {
        const char* Name;
        std::vector<uint8_t> In;
        InflateFormat Format;
        size_t Limit;
        InflateEnd End;
        size_t Size;
    };
    std::vector<uint8_t> cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
    std::vector<uint8_t> bad = z;
    bad[0] = 0x00;  // not a zlib header
    const Case cases[] = {
        {"zlib whole", z, InflateFormat::Zlib, 1 << 20, InflateEnd::Complete, text.size()},
        {"raw whole", raw, InflateFormat::Raw, 1 << 20, InflateEnd::Complete, text.size()},
        {"exact limit", z, InflateFormat::Zlib, text.size(), InflateEnd::Complete, text.size()},
        {"one short of the limit", z, InflateFormat::Zlib, text.size() - 1, InflateEnd::Limit, text.size() - 1},
        {"bomb stops at limit", z, InflateFormat::Zlib, 1000, InflateEnd::Limit, 1000},
        {"truncated", cut, InflateFormat::Zlib, 1 << 20, InflateEnd::Truncated, 0},
        {"damaged header", bad, InflateFormat::Zlib, 1 << 20, InflateEnd::Damaged, 0},
        {"empty input", {}, InflateFormat::Zlib, 1 << 20, InflateEnd::Truncated, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        const InflateResult r = InflateBounded(ByteView{c.In.data(), c.In.size()}, c.Format, c.Limit, &out);
        EXPECT_EQ(r.End, c.End) << c.Name;
        if (c.End != InflateEnd::Truncated) {
            EXPECT_EQ(out.size(), c.Size) << c.Name;
        }
        EXPECT_LE(out.size(), c.Limit) << c.Name;
    }
}

}  // namespace
