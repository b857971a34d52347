// Feeds a document to an expat parser in pieces of kXmlFeedBytes (XML_Parse
// takes an int length), the last one marked final. The caller creates the
// parser, sets its handlers and frees it.
#pragma once

#include <expat.h>

#include <string_view>

#include "base/byte_view.h"

// False as soon as the parser rejects the document (what came before it was
// seen by the handlers).
bool FeedXml(XML_Parser parser, ByteView xml);

// An element's or attribute's name without its namespace prefix ("w:instrText"
// is "instrText").
std::string_view XmlLocalName(const XML_Char* name);

// The value of the attribute whose local name is `local`; empty when absent.
std::string_view XmlAttribute(const XML_Char** attrs, std::string_view local);
