// Exit statuses of the whole tool; the shell sees them modulo 256.
#pragma once

enum ExitStatus : int {
    kStatusDone = 0,
    kStatusUsage = -1,
    kStatusCannotOpen = -2,
    kStatusNoSize = -3,
    kStatusNoMapping = -4,
    kStatusNoView = -5,
    kStatusNotCompound = -6,
    kStatusDumpCreate = -7,
    kStatusDumpAlloc = -8,      // out of memory (the brute-force sweep's table, or any allocation)
    kStatusCopyAlloc = -9,
    kStatusMacroCreate = -11,
    kStatusUnreadable = -12,
    kStatusIncomplete = -13,    // macro extraction incomplete: a limit or damage kept a module out
    kStatusOutputLost = -14,    // standard output failed (closed pipe, full disk)
    kStatusInputChanged = -15,  // the input was truncated while it was being read
    kStatusEncrypted = -16,     // encrypted content could not be analysed
    // Batch mode: a file's worker died, overran its time or printed no report
    // (the file's line says which); the batch's exit status when any did.
    kStatusWorkerFailed = -20,
    // TRIAGE: the verdict, when the run ended without a failure of its own.
    // Positive, so that a script can tell them from every failure above.
    kStatusActive = 2,       // macros, links or other active content, nothing known to be bad
    kStatusSuspicious = 10,  // signs of malice that need a click or more
    kStatusMalicious = 20,   // content that runs code or fetches a payload without a click
};
