#include "base/xml_feed.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/limits.h"

bool FeedXml(XML_Parser parser, ByteView xml) {
    uint64_t at = 0;
    do {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(xml.size - at, kXmlFeedBytes));
        const bool last = at + n == xml.size;
        if (XML_Parse(parser, reinterpret_cast<const char*>(xml.data + at), static_cast<int>(n), last ? 1 : 0) !=
            XML_STATUS_OK)
            return false;
        at += n;
    } while (at < xml.size);
    return true;
}
