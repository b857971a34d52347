#include "batch/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/new_file.h"
#include "base/status.h"
#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "driver/driver.h"
#include "report/json_sink.h"
#include "storage/macro_files.h"

void (*gBatchWorkerFault)(const char* path) = nullptr;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVQ_HAS_ASAN 1
#endif
#endif
#ifndef TVQ_HAS_ASAN
#define TVQ_HAS_ASAN 0
#endif

namespace {

// A worker's exit status when it could not be set up (it printed nothing).
constexpr int kWorkerSetupFailed = 125;
// How often the parent looks at its workers when the kernel cannot tell it
// of a worker's end (no pidfd), and how often the progress line is redrawn.
constexpr int kPollTickMs = 20;
constexpr double kProgressInterval = 0.25;

double Now() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Worker {
    size_t Index = 0;
    pid_t Pid = -1;
    int PidFd = -1;  // -1: the kernel has no pidfd; waitpid is polled
    int OutFd = -1;
    int ErrFd = -1;
    std::string Out;
    std::string Err;
    bool TooLarge = false;
    bool TimedOut = false;
    bool Reaped = false;
    int WaitStatus = 0;
    double Deadline = 0;
    std::string Folder;  // its folder under the output root; "" when none
};

struct Batch {
    const BatchOptions* Opt = nullptr;
    const char* Argv0 = nullptr;
    pid_t Parent = 0;
    int RootFd = -1;
    std::vector<Worker> Active;
    size_t Next = 0;     // the next file to start
    size_t Emitted = 0;  // --keep-order: lines written (for files 0 .. Emitted-1)
    std::map<size_t, std::string> Waiting;  // --keep-order: lines that wait for earlier files
    size_t Done = 0;
    size_t Failed = 0;
    bool OutputLost = false;
    bool Progress = false;
    double Start = 0;
    double LastProgress = 0;
};

void CloseFd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Writes all of `text` to standard output (a pipe may be non-blocking).
bool WriteOut(const std::string& text) {
    const char* p = text.data();
    size_t n = text.size();
    while (n > 0) {
        const ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd pf {STDOUT_FILENO, POLLOUT, 0};
            poll(&pf, 1, -1);
            continue;
        }
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void Emit(Batch& b, size_t index, const std::string& line) {
    if (b.OutputLost) return;
    if (!b.Opt->KeepOrder) {
        b.OutputLost = !WriteOut(line);
        return;
    }
    b.Waiting.emplace(index, line);
    for (auto it = b.Waiting.find(b.Emitted); it != b.Waiting.end(); it = b.Waiting.find(b.Emitted)) {
        if (!b.OutputLost) b.OutputLost = !WriteOut(it->second);
        b.Waiting.erase(it);
        ++b.Emitted;
    }
}

FailedFile FailureOf(const Batch& b, size_t index, WorkerFailure why) {
    FailedFile f;
    f.Path = b.Opt->Files[index];
    f.Scan = b.Opt->Scan;
    f.Triage = b.Opt->Triage;
    f.Brute = b.Opt->Brute;
    f.Debug = b.Opt->Debug;
    f.Failure = why;
    return f;
}

void EmitFailure(Batch& b, const FailedFile& f, size_t index) {
    ++b.Failed;
    ++b.Done;
    Emit(b, index, FailureLine(f));
}

// The file's own folder under the output root, made new: <n>-<name>, where
// n is the file's position in the list (from 1) and name its last path
// component made safe as a file name; <n>~2-<name>, ... when an entry of that
// name exists. Never an existing entry, so never through a planted link.
int MakeFileFolder(const Batch& b, size_t index, std::string* name) {
    const std::string& path = b.Opt->Files[index];
    const size_t slash = path.rfind('/');
    const std::string_view base =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    const MacroOutput none;
    for (uint32_t attempt = 1; attempt <= kBatchFolderAttempts; ++attempt) {
        std::string candidate = std::to_string(index + 1);
        if (attempt > 1) {
            candidate.push_back('~');
            candidate.append(std::to_string(attempt));
        }
        candidate.push_back('-');
        if (base.empty()) candidate.push_back('_');
        candidate.append(base);
        *name = MacroFileName(none, candidate);
        if (mkdirat(b.RootFd, name->c_str(), 0755) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

void CloseAllFrom(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    const long max = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
}

// The worker: a clean one-file run. The parent has analysed nothing, so the
// driver's state (its run, its signal handlers, the allocator's settings,
// the table of files being written) is as a fresh process has it.
[[noreturn]] void RunWorker(const Batch& b, const std::string& path, const std::vector<std::string>& args, int outFd,
                            int errFd) {
    // A worker does not outlive the batch.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != b.Parent) _exit(kWorkerSetupFailed);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0 || dup2(nullFd, STDIN_FILENO) < 0 || dup2(outFd, STDOUT_FILENO) < 0 ||
        dup2(errFd, STDERR_FILENO) < 0)
        _exit(kWorkerSetupFailed);
    // No descriptor of the batch (other workers' pipes, the lists, the
    // output root) reaches the run.
    CloseAllFrom(3);
#if !defined(__SANITIZE_ADDRESS__) && !TVQ_HAS_ASAN
    // (AddressSanitizer reserves terabytes of address space: under it the
    // limit cannot be applied.)
    if (b.Opt->MemoryMiB != 0) {
        const rlim_t bytes = static_cast<rlim_t>(b.Opt->MemoryMiB) << 20;
        const rlimit lim {bytes, bytes};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(kWorkerSetupFailed);
    }
#endif
    std::vector<const char*> argv;
    argv.push_back(b.Argv0);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (gBatchWorkerFault != nullptr) gBatchWorkerFault(path.c_str());
    const int status = RunDriver(static_cast<int>(argv.size() - 1), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status & 0xFF);
}

void StartWorker(Batch& b, size_t index) {
    Worker w;
    w.Index = index;
    const int folderError = MakeFileFolder(b, index, &w.Folder);
    if (folderError != 0) {
        FailedFile f = FailureOf(b, index, WorkerFailure::OutputFolder);
        f.Detail = std::strerror(folderError);
        EmitFailure(b, f, index);
        return;
    }
    // The file's command line: --json, the options passed on, its folder,
    // then the file, the mode and the switches as given.
    std::vector<std::string> args;
    args.push_back("--json");
    for (const std::string& o : b.Opt->PassedOn) args.push_back(o);
    std::string dir = b.Opt->OutputDir;
    if (dir.back() != '/') dir += '/';
    args.push_back("--output-dir");
    args.push_back(dir + w.Folder);
    args.push_back("--");
    args.push_back(b.Opt->Files[index]);
    for (const std::string& m : b.Opt->ModeWords) args.push_back(m);

    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) CloseFd(fd);
        unlinkat(b.RootFd, w.Folder.c_str(), AT_REMOVEDIR);
        FailedFile f = FailureOf(b, index, WorkerFailure::CannotStart);
        f.Detail = std::strerror(error);
        EmitFailure(b, f, index);
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) RunWorker(b, b.Opt->Files[index], args, outPipe[1], errPipe[1]);
    const int forkError = errno;
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        unlinkat(b.RootFd, w.Folder.c_str(), AT_REMOVEDIR);
        FailedFile f = FailureOf(b, index, WorkerFailure::CannotStart);
        f.Detail = std::strerror(forkError);
        EmitFailure(b, f, index);
        return;
    }
    w.Pid = pid;
    w.OutFd = outPipe[0];
    w.ErrFd = errPipe[0];
    fcntl(w.OutFd, F_SETFL, O_NONBLOCK);
    fcntl(w.ErrFd, F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    w.PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (w.PidFd >= 0) fcntl(w.PidFd, F_SETFD, FD_CLOEXEC);
#endif
    w.Deadline = Now() + b.Opt->TimeoutSeconds;
    b.Active.push_back(std::move(w));
}

// Reads what the pipe holds; closes it at its end (or when `force`: the
// worker is gone and what is left is all there will be).
void Drain(Worker& w, bool err, bool force) {
    int& fd = err ? w.ErrFd : w.OutFd;
    char buf[65536];
    while (fd >= 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && !force) return;
        if (n <= 0) {
            CloseFd(&fd);
            return;
        }
        const size_t got = static_cast<size_t>(n);
        if (err) {
            if (w.Err.size() < kBatchStderrLimit) w.Err.append(buf, std::min(got, kBatchStderrLimit - w.Err.size()));
        } else if (w.Out.size() + got > kBatchReportLimit) {
            // Over the limit: the run is stopped and its report dropped.
            w.TooLarge = true;
            w.Out.clear();
            w.Out.shrink_to_fit();
            if (!w.Reaped) kill(w.Pid, SIGKILL);
            CloseFd(&fd);
        } else {
            w.Out.append(buf, got);
        }
    }
}

void Reap(Worker& w, bool block) {
    if (w.Reaped) return;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(w.Pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECHILD) st = SIGKILL;  // already gone: no status to learn
    if (r != w.Pid && !(r < 0 && errno == ECHILD)) return;
    w.Reaped = true;
    w.WaitStatus = st;
    CloseFd(&w.PidFd);
    Drain(w, false, true);
    Drain(w, true, true);
}

void Finish(Batch& b, Worker& w) {
    std::string_view body;
    const bool exited = WIFEXITED(w.WaitStatus);
    if (exited && !w.TooLarge && IsOneJsonObject(w.Out, &body)) {
        ++b.Done;
        Emit(b, w.Index, std::string(body) + "\n");
    } else {
        WorkerFailure why = WorkerFailure::NoReport;
        if (w.TooLarge) {
            why = WorkerFailure::ReportTooLarge;
        } else if (w.TimedOut) {
            why = WorkerFailure::Timeout;
        } else if (WIFSIGNALED(w.WaitStatus)) {
            why = WorkerFailure::Killed;
        }
        FailedFile f = FailureOf(b, w.Index, why);
        f.Signal = WIFSIGNALED(w.WaitStatus) ? WTERMSIG(w.WaitStatus) : 0;
        f.ExitStatus = exited ? WEXITSTATUS(w.WaitStatus) : -1;
        f.Seconds = b.Opt->TimeoutSeconds;
        f.Detail = w.Err;
        while (!f.Detail.empty() && (f.Detail.back() == '\n' || f.Detail.back() == '\r')) f.Detail.pop_back();
        EmitFailure(b, f, w.Index);
    }
    // A run that wrote nothing leaves no empty folder behind (only an empty
    // folder is removed).
    unlinkat(b.RootFd, w.Folder.c_str(), AT_REMOVEDIR);
}

void ShowProgress(Batch& b, bool last) {
    if (!b.Progress) return;
    const double now = Now();
    if (!last && now - b.LastProgress < kProgressInterval) return;
    b.LastProgress = now;
    const double elapsed = now - b.Start;
    char line[160];
    const int n = std::snprintf(line, sizeof line, "\r%zu/%zu files  %.1f files/s  %zu failed\x1b[K%s", b.Done,
                                b.Opt->Files.size(), elapsed > 0 ? static_cast<double>(b.Done) / elapsed : 0.0,
                                b.Failed, last ? "\n" : "");
    if (n > 0) {
        const ssize_t ignored = write(STDERR_FILENO, line, std::min(static_cast<size_t>(n), sizeof line - 1));
        (void)ignored;
    }
}

bool MayStart(const Batch& b) {
    if (b.OutputLost || b.Next >= b.Opt->Files.size() || b.Active.size() >= b.Opt->Jobs) return false;
    return !b.Opt->KeepOrder || b.Next - b.Emitted < static_cast<size_t>(b.Opt->Jobs) + kBatchOrderWindow;
}

// One round: wait for output, ends or a deadline, then take what came.
void Round(Batch& b) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owner;  // worker, and 0 out / 1 err / 2 pidfd
    double now = Now();
    int timeout = -1;
    for (size_t i = 0; i < b.Active.size(); ++i) {
        Worker& w = b.Active[i];
        if (w.OutFd >= 0) {
            fds.push_back({w.OutFd, POLLIN, 0});
            owner.emplace_back(i, 0);
        }
        if (w.ErrFd >= 0) {
            fds.push_back({w.ErrFd, POLLIN, 0});
            owner.emplace_back(i, 1);
        }
        if (w.Reaped) continue;
        if (w.PidFd >= 0) {
            fds.push_back({w.PidFd, POLLIN, 0});
            owner.emplace_back(i, 2);
        } else if (timeout < 0 || timeout > kPollTickMs) {
            timeout = kPollTickMs;
        }
        if (!w.TimedOut) {
            const double left = w.Deadline - now;
            const int ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
    }
    if (b.Progress && (timeout < 0 || timeout > 250)) timeout = 250;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) usleep(kPollTickMs * 1000);
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Worker& w = b.Active[owner[k].first];
        if (owner[k].second == 2) {
            Reap(w, true);
        } else {
            Drain(w, owner[k].second == 1, false);
        }
    }
    now = Now();
    for (Worker& w : b.Active) {
        if (w.PidFd < 0) Reap(w, false);
        if (!w.Reaped && !w.TimedOut && now >= w.Deadline) {
            kill(w.Pid, SIGKILL);
            w.TimedOut = true;
        }
    }
    for (size_t i = 0; i < b.Active.size();) {
        Worker& w = b.Active[i];
        if (!w.Reaped || w.OutFd >= 0 || w.ErrFd >= 0) {
            ++i;
            continue;
        }
        Finish(b, w);
        b.Active.erase(b.Active.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Standard output is gone: no line can be written any more, so the runs
// still going are stopped.
void StopAll(Batch& b) {
    for (Worker& w : b.Active) {
        if (!w.Reaped) kill(w.Pid, SIGKILL);
        Reap(w, true);
        CloseFd(&w.OutFd);
        CloseFd(&w.ErrFd);
        unlinkat(b.RootFd, w.Folder.c_str(), AT_REMOVEDIR);
    }
    b.Active.clear();
}

// Descriptors 0-2 that are closed would be taken by the first pipes.
void KeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

}  // namespace

bool IsBatchCommandLine(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--batch") == 0) return true;
    }
    return false;
}

int RunBatch(int argc, const char* const* argv) {
    KeepStandardDescriptors();
    BatchOptions opt;
    std::string error;
    if (!ParseBatchCommandLine(argc, argv, &opt, &error)) {
        std::fprintf(stderr, "%s: %s\n\n%s", kToolName, error.c_str(), BatchUsageText());
        return kStatusUsage;
    }
    if (opt.Help || opt.Version) {
        if (opt.Version) {
            std::printf("%s %s\n", kToolName, kToolVersion);
        } else {
            std::fputs(BatchUsageText(), stdout);
        }
        return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? kStatusDone : kStatusOutputLost;
    }
    Batch b;
    b.Opt = &opt;
    b.Argv0 = argc > 0 ? argv[0] : kToolName;
    b.Parent = getpid();
    int folderError = 0;
    b.RootFd = OpenFolder(opt.OutputDir.c_str(), &folderError);
    if (b.RootFd < 0) {
        std::fprintf(stderr, "%s: the output folder %s cannot be used: %s\n", kToolName, opt.OutputDir.c_str(),
                     std::strerror(folderError));
        return kStatusUsage;
    }
    // A closed standard output is reported, not a reason to die; workers
    // must stay to be waited for, whatever the caller left SIGCHLD at.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    // The analyst's rules are compiled once, here: every worker inherits
    // them and none compiles again.
    {
        std::string rulesError;
        if (!PreloadRules(opt.PassedOn, &rulesError)) {
            std::fprintf(stderr, "%s: %s\n", kToolName, rulesError.c_str());
            return kStatusUsage;
        }
    }
    b.Progress = isatty(STDERR_FILENO) == 1;
    b.Start = Now();
    while (!b.OutputLost) {
        while (MayStart(b)) StartWorker(b, b.Next++);
        if (b.Active.empty()) {
            if (b.Next >= opt.Files.size()) break;
            continue;
        }
        Round(b);
        ShowProgress(b, false);
    }
    if (b.OutputLost) StopAll(b);
    ShowProgress(b, true);
    close(b.RootFd);
    if (b.OutputLost) {
        std::fprintf(stderr, "%s: standard output could not be written; the batch was stopped\n", kToolName);
        return kStatusOutputLost;
    }
    return b.Failed > 0 ? kStatusWorkerFailed : kStatusDone;
}
