#pragma once

#include "base/run_state.h"

// Everything the tool does with an input once it is mapped: the signature
// test, then INFO or SCAN over `image`, all reported to rs.Sink. Returns the
// run's status. The whole-run fuzz target calls it in-process.
int AnalyseImage(RunState& rs, ByteView image);
