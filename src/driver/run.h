#pragma once

#include "base/run_state.h"

// Everything the tool does with an input once it is mapped: the signature
// test, then INFO or SCAN over `image`, all reported to rs.Sink. Returns the
// run's status. The whole-run fuzz target calls it in-process.
int AnalyseImage(RunState& rs, ByteView image);

// AnalyseImage with the mapping's reads guarded: when the input shrinks under
// the tool (SIGBUS), files being written are removed, "The file ... changed
// while it was being read" goes to the sink and the status is
// kStatusInputChanged.
int RunGuarded(RunState& rs, ByteView image);
