#include "batch/batch_worker.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/limits.h"
#include "base/status.h"
#include "batch/batch.h"
#include "driver/driver.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVQ_WORKER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TVQ_WORKER_ASAN)
#define TVQ_WORKER_ASAN 1
#endif

namespace {

// A worker's exit status when it could not be set up or its input broke
// (it runs nothing more).
constexpr int kWorkerSetupFailed = 125;

void CloseAllFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
}

// Reads exactly `n` bytes; false at the end of the input (or an error).
bool ReadExactly(int fd, void* to, size_t n) {
    char* p = static_cast<char*>(to);
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteExactly(int fd, const void* from, size_t n) {
    const char* p = static_cast<const char*>(from);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The heap this worker holds (in use or kept by the allocator for reuse).
// Under AddressSanitizer the sanitizer's allocator serves every allocation
// and the C library's counts stay near zero: its own count is asked instead.
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
uint64_t HeapBytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
uint64_t HeapBytes() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
}
#endif

}  // namespace

[[noreturn]] void RunBatchWorker(const BatchWorkerSetup& s) {
    // A worker does not outlive the batch, and a Ctrl-C at the terminal is
    // the batch's to handle: it stops its workers itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != s.Parent) _exit(kWorkerSetupFailed);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(s.RequestFd, STDIN_FILENO) < 0 || dup2(s.ResultFd, STDOUT_FILENO) < 0 ||
        dup2(s.ErrFd, STDERR_FILENO) < 0)
        _exit(kWorkerSetupFailed);
    // No descriptor of the batch (other workers' pipes, the lists, the
    // output root) reaches a run.
    CloseAllFrom(3);
#ifndef TVQ_WORKER_ASAN
    // (AddressSanitizer reserves terabytes of address space: under it the
    // limit cannot be applied.)
    if (s.MemoryMiB != 0) {
        const rlim_t bytes = static_cast<rlim_t>(s.MemoryMiB) << 20;
        const rlimit lim {bytes, bytes};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(kWorkerSetupFailed);
    }
#endif
    // Reports leave in large writes; the batch reads them as they come.
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    std::string path, folder;
    std::vector<const char*> argv;
    uint32_t files = 0;
    for (;;) {
        BatchRequestHead head;
        if (!ReadExactly(STDIN_FILENO, &head, sizeof head)) _exit(0);
        path.resize(head.PathBytes);
        folder.resize(head.FolderBytes);
        if (!ReadExactly(STDIN_FILENO, path.data(), path.size()) ||
            !ReadExactly(STDIN_FILENO, folder.data(), folder.size()))
            _exit(kWorkerSetupFailed);
        // The file's command line: --json, the options passed on, its
        // folder, then the file, the mode and the switches as given.
        argv.clear();
        argv.push_back(s.Argv0);
        for (const std::string& o : *s.Options) argv.push_back(o.c_str());
        argv.push_back("--output-dir");
        argv.push_back(folder.c_str());
        argv.push_back("--");
        argv.push_back(path.c_str());
        for (const std::string& m : *s.ModeWords) argv.push_back(m.c_str());
        argv.push_back(nullptr);
        ++files;
        bool outOfMemory = false;
        int status = kStatusDone;
        try {
            if (gBatchWorkerFault != nullptr) gBatchWorkerFault(path.c_str());
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        if (!outOfMemory) {
            status = RunDriver(static_cast<int>(argv.size() - 1), argv.data());
            // The one-file run ends with -8 when memory could not be had: in
            // a worker that is its address-space limit.
            outOfMemory = status == kStatusDumpAlloc;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        BatchResultTrailer t;
        t.Index = head.Index;
        t.Status = status;
        t.Files = files;
        if (outOfMemory) {
            // What earlier files left in the heap may have made the
            // difference: a fresh worker runs the file again. In a fresh
            // worker the file itself needs more than the limit.
            t.Flags = kResultRetiring | (files > 1 ? kResultRetry : kResultOutOfMemory);
        } else if (HeapBytes() > (kBatchWorkerHeapRecycleMiB << 20)) {
            t.Flags = kResultRetiring;
        }
        const char nul = '\0';
        if (!WriteExactly(STDOUT_FILENO, &nul, 1) || !WriteExactly(STDOUT_FILENO, &t, sizeof t))
            _exit(kWorkerSetupFailed);
        if ((t.Flags & kResultRetiring) != 0) _exit(0);
    }
}

bool TakeBatchResult(std::string* stream, size_t* searched, std::string* report, BatchResultTrailer* trailer,
                     bool* broken) {
    *broken = false;
    const size_t nul = stream->find('\0', *searched);
    if (nul == std::string::npos) {
        *searched = stream->size();
        return false;
    }
    *searched = nul;
    if (stream->size() - nul - 1 < sizeof(BatchResultTrailer)) return false;
    std::memcpy(trailer, stream->data() + nul + 1, sizeof(BatchResultTrailer));
    if (trailer->Magic != kBatchResultMagic) {
        *broken = true;
        return false;
    }
    report->assign(*stream, 0, nul);
    stream->erase(0, nul + 1 + sizeof(BatchResultTrailer));
    *searched = 0;
    return true;
}
