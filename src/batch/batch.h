// Batch mode: many files in one invocation, one JSON line per file.
//
//   tremvolquadrisen --batch [--jobs N] MODE [brute] [debug] [--] FILE...
//
// The process that reads this command line analyses nothing itself: it forks
// a pool of N workers (batch_worker.h), hands each file to a free one, under
// a time limit per file and a memory limit per worker, checks that the run
// gave one JSON object and writes it as one line, with the file's place in
// the list added, as soon as it is done. A file whose worker dies, overruns,
// runs out of memory or gives no report gets a line of its own (status
// kStatusWorkerFailed), a fresh worker takes over, and the batch goes on.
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
