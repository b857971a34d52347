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
//                  besides standard input, output and error (its request,
//                  result and error pipes)
//   greedy-worker* the run asks for more memory than any machine has (the
//                  allocation fails as past the worker's memory limit)
//   leak-worker*   the run keeps 300 MiB of heap it never frees (its worker
//                  is then past the heap it may keep)
//   pid-worker*    the worker writes its process id to <path>.pid, then
//                  runs the file (which worker ran which file)
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "batch/batch.h"
#include "driver/driver.h"

namespace {

void* volatile gLeak = nullptr;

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
    if (NameStarts(path, "greedy-worker")) {
        char* p = new char[size_t{1} << 46];
        p[0] = 1;
        delete[] p;
    }
    if (NameStarts(path, "leak-worker")) {
        gLeak = std::malloc(size_t{300} << 20);
    }
    if (NameStarts(path, "pid-worker")) {
        const std::string name = std::string(path) + ".pid";
        FILE* f = std::fopen(name.c_str(), "w");
        if (f != nullptr) {
            std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
            std::fclose(f);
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
