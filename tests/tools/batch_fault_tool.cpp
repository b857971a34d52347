// The tool for the batch tests: the shipped program plus a fault in each
// worker chosen by the input's name, so that the batch's handling of workers
// that crash, hang or allocate can be tried. Built only with the tests and
// never installed; the shipped binary sets no fault.
//
//   crash-worker*  the worker dies of SIGSEGV before its run
//   hang-worker*   the worker sleeps for ever (a run past its time limit)
//   hog-worker*    the worker asks for 1 GiB: when it gets it (no memory
//                  limit), it dies of SIGABRT; when refused, the run goes on
//   mute-worker*   the worker prints a broken report and exits with 0
//   fds-worker*    the worker dies of SIGABRT when it holds a descriptor
//                  besides standard input, output and error
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/batch.h"
#include "driver/driver.h"

namespace {

bool NameStarts(const char* path, const char* prefix) {
    const char* slash = std::strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    return std::strncmp(base, prefix, std::strlen(prefix)) == 0;
}

void Fault(const char* path) {
    if (NameStarts(path, "crash-worker")) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (NameStarts(path, "hang-worker"))
        for (;;) pause();
    if (NameStarts(path, "hog-worker")) {
        void* p = std::malloc(size_t{1} << 30);
        if (p != nullptr) {
            signal(SIGABRT, SIG_DFL);
            raise(SIGABRT);
        }
    }
    if (NameStarts(path, "fds-worker")) {
        DIR* d = opendir("/proc/self/fd");
        int others = 0;
        for (const dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) ++others;
        }
        if (d != nullptr) closedir(d);
        if (d == nullptr || others != 0) {
            signal(SIGABRT, SIG_DFL);
            raise(SIGABRT);
        }
    }
    if (NameStarts(path, "mute-worker")) {
        std::fputs("{\"tool\":\"tremvolquadrisen\",\n", stdout);
        std::fflush(stdout);
        _exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gBatchWorkerFault = Fault;
    return RunDriver(argc, argv);
}
