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

std::string_view XmlLocalName(const XML_Char* name) {
    std::string_view n(name);
    const size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string_view XmlAttribute(const XML_Char** attrs, std::string_view local) {
    for (size_t i = 0; attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2)
        if (XmlLocalName(attrs[i]) == local) return attrs[i + 1];
    return {};
}
