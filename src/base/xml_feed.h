// Feeds a document to an expat parser in pieces of kXmlFeedBytes (XML_Parse
// takes an int length), the last one marked final. The caller creates the
// parser, sets its handlers and frees it.
#pragma once

#include <expat.h>

#include "base/byte_view.h"

// False as soon as the parser rejects the document (what came before it was
// seen by the handlers).
bool FeedXml(XML_Parser parser, ByteView xml);
