// Batch mode: many files in one invocation, one JSON line per file.
//
//   tremvolquadrisen --batch [--jobs N] MODE [brute] [debug] [--] FILE...
//
// The process that reads this command line analyses nothing itself: for each
// file it forks a worker (N at a time), which runs the ordinary one-file entry
// (RunDriver with --json, the options passed on, the file's own output folder)
// with its standard output on a pipe, under a time and a memory limit. The
// parent checks that the worker printed one JSON object and writes it as one
// line; a worker that dies, overruns or prints no report gives a line of its
// own (status kStatusWorkerFailed) and the batch goes on.
#pragma once

// True when the command line asks for batch mode: a word "--batch" before
// any bare "--".
bool IsBatchCommandLine(int argc, const char* const* argv);

// Runs a batch and returns the process's exit status: kStatusDone when every
// file's run gave its report (whatever that report's status),
// kStatusWorkerFailed when some file's did not, kStatusUsage for a wrong
// command line (a message on standard error), kStatusOutputLost when standard
// output failed.
int RunBatch(int argc, const char* const* argv);

// Called in each worker, just before the file's run, with the file's path.
// Null in the tool; only a test build of the tool sets it (to make a worker
// crash, hang or allocate), so that the batch's handling of failing workers
// can be tested.
extern void (*gBatchWorkerFault)(const char* path);
