#include "batch/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/limits.h"
#include "base/new_file.h"
#include "base/status.h"
#include "batch/batch_options.h"
#include "batch/batch_report.h"
#include "batch/batch_worker.h"
#include "driver/driver.h"
#include "report/json_sink.h"
#include "storage/macro_files.h"

void (*gBatchWorkerFault)(const char* path) = nullptr;

namespace {

// How often the batch looks at its workers when the kernel cannot tell it of
// a worker's end (no pidfd), and how often the progress line is redrawn.
constexpr int kPollTickMs = 20;
constexpr double kProgressInterval = 0.25;
// Files a worker holds at once. One: a file queued behind a slow one would
// wait for it (up to --file-timeout) while other workers are free, and a
// second queued file measured no faster (the batch hands a worker its next
// file within microseconds of its line).
constexpr size_t kWorkerQueueDepth = 1;
// Names read from standard input ahead of the workers: with this many
// waiting, the batch reads no more until workers take them (a queue that
// feeds the batch sees it slow down, and the batch holds no endless list).
constexpr size_t kStdinReadAhead = 4096;

volatile sig_atomic_t gStopSignal = 0;

void OnStopSignal(int sig) { gStopSignal = sig; }

double Now() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A file on its way through a worker.
struct Job {
    size_t Index = 0;    // its place in the list, from 0
    std::string Folder;  // its folder under the output root; "" until made
    bool NeedsFresh = false;  // ran out of memory in a used worker: a fresh one runs it
};

struct Worker {
    pid_t Pid = -1;
    int PidFd = -1;  // -1: the kernel has no pidfd; waitpid is polled
    int ReqFd = -1;  // requests; closed when the worker is to take no more
    int OutFd = -1;  // reports and trailers
    int ErrFd = -1;
    std::deque<Job> InFlight;  // sent, in order; the front is the one it runs
    uint32_t Sent = 0;
    bool Retiring = false;  // it takes no more files
    bool TooLarge = false;
    bool TimedOut = false;
    bool Broken = false;  // it wrote what no worker writes
    bool Reaped = false;
    int WaitStatus = 0;
    double Deadline = 0;  // of the front file
    std::string Out;
    size_t Searched = 0;
    std::string Err;
};

struct Batch {
    BatchOptions* Opt = nullptr;
    const char* Argv0 = nullptr;
    pid_t Parent = 0;
    int RootFd = -1;
    std::vector<std::string> RunOptions;  // --json and the options passed on
    std::string ModeName;                 // as the reports name the mode
    std::vector<std::unique_ptr<Worker>> Workers;
    std::deque<Job> Retry;  // files to run again (their worker went before it ran them)
    // The next files of the list with their folders made, and the folders of
    // files done that may be empty: both while the workers run, so that a
    // worker never waits for the file system between two files.
    std::deque<Job> Ready;
    std::vector<std::string> Drop;
    size_t Next = 0;        // the next file of the list not yet sent
    bool ListOpen = false;  // standard input may bring more names
    std::string ListCarry;  // the start of a name not yet ended
    size_t Emitted = 0;     // --keep-order: lines written (for files 0 .. Emitted-1)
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

// Writes all of `text` to standard output (a pipe may be non-blocking). A
// signal does not cut a line: the write goes on to its end.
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
    f.Index = index + 1;
    f.Scan = b.Opt->Scan;
    f.ModeName = b.ModeName;
    f.Triage = b.Opt->Triage;
    f.Brute = b.Opt->Brute;
    f.Debug = b.Opt->Debug;
    f.Failure = why;
    f.Seconds = b.Opt->TimeoutSeconds;
    f.MemoryMiB = b.Opt->MemoryMiB;
    return f;
}

void EmitFailure(Batch& b, const FailedFile& f, size_t index) {
    ++b.Failed;
    ++b.Done;
    Emit(b, index, FailureLine(f));
}

// A run that wrote nothing leaves no empty folder behind (only an empty
// folder is removed): at once, or (DropLater) once the workers have their
// next files.
void DropEmptyFolder(const Batch& b, const Job& job) {
    if (!job.Folder.empty()) unlinkat(b.RootFd, job.Folder.c_str(), AT_REMOVEDIR);
}

void DropLater(Batch& b, const Job& job) {
    if (!job.Folder.empty()) b.Drop.push_back(job.Folder);
}

void DropFolders(Batch& b) {
    for (const std::string& folder : b.Drop) unlinkat(b.RootFd, folder.c_str(), AT_REMOVEDIR);
    b.Drop.clear();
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

// ---- Workers ----------------------------------------------------------------

size_t LiveWorkers(const Batch& b) {
    size_t n = 0;
    for (const auto& w : b.Workers) n += (!w->Retiring && !w->Reaped) ? 1u : 0u;
    return n;
}

// Forks a worker. 0, or the errno of what failed.
int StartWorker(Batch& b) {
    int req[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        const int error = errno;
        for (int* fd : {&req[0], &req[1], &out[0], &out[1], &err[0], &err[1]}) CloseFd(fd);
        return error;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        BatchWorkerSetup s;
        s.Argv0 = b.Argv0;
        s.Parent = b.Parent;
        s.RequestFd = req[0];
        s.ResultFd = out[1];
        s.ErrFd = err[1];
        s.MemoryMiB = b.Opt->MemoryMiB;
        s.Options = &b.RunOptions;
        s.ModeWords = &b.Opt->ModeWords;
        RunBatchWorker(s);
    }
    const int forkError = errno;
    close(req[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(req[1]);
        close(out[0]);
        close(err[0]);
        return forkError;
    }
    auto w = std::make_unique<Worker>();
    w->Pid = pid;
    w->ReqFd = req[1];
    w->OutFd = out[0];
    w->ErrFd = err[0];
    fcntl(w->OutFd, F_SETFL, O_NONBLOCK);
    fcntl(w->ErrFd, F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    w->PidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (w->PidFd >= 0) fcntl(w->PidFd, F_SETFD, FD_CLOEXEC);
#endif
    b.Workers.push_back(std::move(w));
    return 0;
}

// The worker is to take no more files: what it was sent and has not begun
// goes back to the front of the queue.
void Retire(Batch& b, Worker& w, bool keepFront) {
    w.Retiring = true;
    CloseFd(&w.ReqFd);
    while (w.InFlight.size() > (keepFront ? 1u : 0u)) {
        b.Retry.push_front(std::move(w.InFlight.back()));
        w.InFlight.pop_back();
    }
}

bool MayStartNew(const Batch& b) {
    if (b.Next >= b.Opt->Files.size()) return false;
    return !b.Opt->KeepOrder ||
           b.Next - b.Emitted < static_cast<size_t>(b.Opt->Jobs) * kWorkerQueueDepth + kBatchOrderWindow;
}

bool HavePending(const Batch& b) { return !b.Retry.empty() || !b.Ready.empty() || MayStartNew(b); }

// The list's next file with its folder made; false when there is none (a
// file whose folder cannot be made gets its line here).
bool NewJob(Batch& b, Job* job) {
    while (MayStartNew(b)) {
        const size_t index = b.Next++;
        job->Index = index;
        job->NeedsFresh = false;
        const int folderError = MakeFileFolder(b, index, &job->Folder);
        if (folderError == 0) return true;
        FailedFile f = FailureOf(b, index, WorkerFailure::OutputFolder);
        f.Detail = std::strerror(folderError);
        EmitFailure(b, f, index);
    }
    return false;
}

// Makes the folders of the next files (one for each job) ahead of need.
void PrepareReady(Batch& b) {
    Job job;
    while (b.Ready.size() < b.Opt->Jobs && NewJob(b, &job)) b.Ready.push_back(std::move(job));
}

// The next file for `w`: a file to run again first (one that needs a fresh
// worker only to a worker that has run nothing), then the list's next.
bool TakeJob(Batch& b, const Worker& w, Job* job) {
    for (auto it = b.Retry.begin(); it != b.Retry.end(); ++it) {
        if (it->NeedsFresh && w.Sent > 0) continue;
        *job = std::move(*it);
        b.Retry.erase(it);
        return true;
    }
    if (!b.Ready.empty()) {
        *job = std::move(b.Ready.front());
        b.Ready.pop_front();
        return true;
    }
    return NewJob(b, job);
}

// Sends `w` its next file; false when there is none for it (or it cannot
// take one).
bool SendNext(Batch& b, Worker& w) {
    if (w.Retiring || w.Reaped || w.ReqFd < 0) return false;
    Job job;
    if (!TakeJob(b, w, &job)) return false;
    const std::string& path = b.Opt->Files[job.Index];
    std::string dir = b.Opt->OutputDir;
    if (dir.back() != '/') dir += '/';
    const std::string folder = dir + job.Folder;
    BatchRequestHead head;
    head.Index = job.Index;
    head.PathBytes = static_cast<uint32_t>(std::min<size_t>(path.size(), UINT32_MAX));
    head.FolderBytes = static_cast<uint32_t>(std::min<size_t>(folder.size(), UINT32_MAX));
    std::string request(reinterpret_cast<const char*>(&head), sizeof head);
    request.append(path, 0, head.PathBytes);
    request.append(folder, 0, head.FolderBytes);
    // A request longer than the pipe takes at once goes only to a worker
    // that waits for it: one still running its file may be writing a report
    // that the batch must read first.
    if (request.size() > PIPE_BUF && !w.InFlight.empty()) {
        b.Retry.push_front(std::move(job));
        return false;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = write(w.ReqFd, request.data() + sent, request.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    if (sent < request.size()) {
        // The worker is gone (its end is seen by its pipes).
        b.Retry.push_front(std::move(job));
        Retire(b, w, true);
        return false;
    }
    if (w.InFlight.empty()) w.Deadline = Now() + b.Opt->TimeoutSeconds;
    w.InFlight.push_back(std::move(job));
    if (++w.Sent >= kBatchWorkerFileLimit) Retire(b, w, true);
    return true;
}

// Gives every worker work: first one file each (starting workers up to
// --jobs while files wait), then a second to queue behind it.
void Feed(Batch& b) {
    for (const size_t depth : {size_t{1}, kWorkerQueueDepth}) {
        for (size_t i = 0; i < b.Workers.size(); ++i) {
            Worker& w = *b.Workers[i];
            while (w.InFlight.size() < depth && SendNext(b, w)) {
            }
        }
        while (depth == 1 && HavePending(b) && LiveWorkers(b) < static_cast<size_t>(b.Opt->Jobs) && !b.OutputLost) {
            const int error = StartWorker(b);
            if (error == 0) {
                SendNext(b, *b.Workers.back());
                continue;
            }
            // No worker can be had: with none running, the next file is
            // said to be lost, so that the batch still ends.
            if (LiveWorkers(b) > 0) break;
            Job job;
            Worker none;
            if (!TakeJob(b, none, &job)) break;
            DropEmptyFolder(b, job);
            FailedFile f = FailureOf(b, job.Index, WorkerFailure::CannotStart);
            f.Detail = std::strerror(error);
            EmitFailure(b, f, job.Index);
        }
    }
}

// One whole result from the worker: the front file's line, or its retry.
void TakeResult(Batch& b, Worker& w, const std::string& report, const BatchResultTrailer& t) {
    if (w.InFlight.empty() || w.InFlight.front().Index != t.Index) {
        w.Broken = true;
        return;
    }
    const Job job = std::move(w.InFlight.front());
    w.InFlight.pop_front();
    if (!w.InFlight.empty()) w.Deadline = Now() + b.Opt->TimeoutSeconds;
    std::string err;
    err.swap(w.Err);
    if ((t.Flags & kResultRetiring) != 0) Retire(b, w, false);
    if ((t.Flags & kResultRetry) != 0) {
        Job again = job;
        again.NeedsFresh = true;
        b.Retry.push_front(std::move(again));
        return;
    }
    std::string_view body;
    if ((t.Flags & kResultOutOfMemory) != 0) {
        FailedFile f = FailureOf(b, job.Index, WorkerFailure::MemoryLimit);
        EmitFailure(b, f, job.Index);
    } else if (IsOneJsonObject(report, &body)) {
        ++b.Done;
        Emit(b, job.Index, ReportLine(body, job.Index + 1));
    } else {
        FailedFile f = FailureOf(b, job.Index, WorkerFailure::NoReport);
        f.ExitStatus = t.Status & 0xFF;
        f.Detail = err;
        while (!f.Detail.empty() && (f.Detail.back() == '\n' || f.Detail.back() == '\r')) f.Detail.pop_back();
        EmitFailure(b, f, job.Index);
    }
    DropLater(b, job);
}

void Stop(Worker& w) {
    if (!w.Reaped) kill(w.Pid, SIGKILL);
}

// Reads what the pipe holds; closes it at its end (or when `force`: the
// worker is gone and what is left is all there will be).
void Drain(Batch& b, Worker& w, bool err, bool force) {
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
            continue;
        }
        if (w.TooLarge || w.Broken) continue;  // the worker is being stopped: what it writes is dropped
        w.Out.append(buf, got);
        std::string report;
        BatchResultTrailer t;
        bool broken = false;
        while (!w.Broken && TakeBatchResult(&w.Out, &w.Searched, &report, &t, &broken)) TakeResult(b, w, report, t);
        if (broken) w.Broken = true;
        if (!w.Broken && w.Out.size() > kBatchReportLimit + 1 + sizeof(BatchResultTrailer)) {
            // Over the limit: the run is stopped and its report dropped.
            w.TooLarge = true;
        }
        if (w.TooLarge || w.Broken) {
            w.Out.clear();
            w.Out.shrink_to_fit();
            Stop(w);
        }
    }
}

void Reap(Batch& b, Worker& w, bool block) {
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
    CloseFd(&w.ReqFd);
    Drain(b, w, false, true);
    Drain(b, w, true, true);
}

// The worker is gone: the file it was running (if any) gets its failure
// line; the files queued behind it go to another worker.
void Finish(Batch& b, Worker& w) {
    if (w.InFlight.empty()) return;
    const Job job = std::move(w.InFlight.front());
    w.InFlight.pop_front();
    Retire(b, w, false);
    WorkerFailure why = WorkerFailure::NoReport;
    const bool exited = WIFEXITED(w.WaitStatus);
    if (w.TooLarge) {
        why = WorkerFailure::ReportTooLarge;
    } else if (w.TimedOut) {
        why = WorkerFailure::Timeout;
    } else if (!w.Broken && WIFSIGNALED(w.WaitStatus)) {
        why = WorkerFailure::Killed;
    }
    FailedFile f = FailureOf(b, job.Index, why);
    f.Signal = WIFSIGNALED(w.WaitStatus) ? WTERMSIG(w.WaitStatus) : 0;
    f.ExitStatus = exited ? WEXITSTATUS(w.WaitStatus) : -1;
    if (why == WorkerFailure::NoReport && f.ExitStatus < 0) f.ExitStatus = 255;
    f.Detail = w.Err;
    while (!f.Detail.empty() && (f.Detail.back() == '\n' || f.Detail.back() == '\r')) f.Detail.pop_back();
    EmitFailure(b, f, job.Index);
    DropLater(b, job);
}

// ---- The list from standard input ---------------------------------------------

void ReadStdinList(Batch& b) {
    char buf[65536];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    const char sep = b.Opt->Nul ? '\0' : '\n';
    if (n <= 0) {
        b.ListOpen = false;
        if (!b.ListCarry.empty()) b.Opt->Files.push_back(std::move(b.ListCarry));
        b.ListCarry.clear();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != sep) {
            b.ListCarry.push_back(buf[i]);
        } else if (!b.ListCarry.empty()) {
            b.Opt->Files.push_back(std::move(b.ListCarry));
            b.ListCarry.clear();
        }
    }
}

// ---- The loop -----------------------------------------------------------------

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

// One round: wait for output, ends, names or a deadline, then take what came.
void Round(Batch& b) {
    std::vector<pollfd> fds;
    std::vector<std::pair<size_t, int>> owner;  // worker, and 0 out / 1 err / 2 pidfd / 3 the list
    double now = Now();
    int timeout = -1;
    for (size_t i = 0; i < b.Workers.size(); ++i) {
        Worker& w = *b.Workers[i];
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
        if (!w.TimedOut && !w.InFlight.empty()) {
            const double left = w.Deadline - now;
            const int ms = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
            if (timeout < 0 || ms < timeout) timeout = ms;
        }
    }
    if (b.ListOpen && b.Opt->Files.size() - b.Next < kStdinReadAhead) {
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        owner.emplace_back(0, 3);
    }
    if (b.Progress && (timeout < 0 || timeout > 250)) timeout = 250;
    const int ready = poll(fds.data(), fds.size(), timeout);
    if (gStopSignal != 0) return;
    if (ready < 0 && errno != EINTR) usleep(kPollTickMs * 1000);
    for (size_t k = 0; ready > 0 && k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        if (owner[k].second == 3) {
            ReadStdinList(b);
            continue;
        }
        Worker& w = *b.Workers[owner[k].first];
        if (owner[k].second == 2) {
            Reap(b, w, true);
        } else {
            Drain(b, w, owner[k].second == 1, false);
        }
    }
    now = Now();
    for (auto& wp : b.Workers) {
        Worker& w = *wp;
        if (w.PidFd < 0) Reap(b, w, false);
        if (!w.Reaped && !w.TimedOut && !w.InFlight.empty() && now >= w.Deadline) {
            kill(w.Pid, SIGKILL);
            w.TimedOut = true;
        }
    }
    for (size_t i = 0; i < b.Workers.size();) {
        Worker& w = *b.Workers[i];
        if (!w.Reaped || w.OutFd >= 0 || w.ErrFd >= 0) {
            ++i;
            continue;
        }
        Finish(b, w);
        b.Workers.erase(b.Workers.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// The batch ends before its files do (standard output is gone, or a
// signal): the workers are stopped; the folders of files not done are
// removed when empty.
void StopAll(Batch& b) {
    for (auto& wp : b.Workers) {
        Worker& w = *wp;
        Stop(w);
        CloseFd(&w.ReqFd);
        CloseFd(&w.OutFd);
        CloseFd(&w.ErrFd);
        while (!w.Reaped) Reap(b, w, true);
        for (const Job& job : w.InFlight) DropEmptyFolder(b, job);
    }
    for (const Job& job : b.Retry) DropEmptyFolder(b, job);
    for (const Job& job : b.Ready) DropEmptyFolder(b, job);
    DropFolders(b);
    b.Workers.clear();
}

// The batch is done: the workers end at the end of their requests.
void EndWorkers(Batch& b) {
    for (auto& wp : b.Workers) {
        Worker& w = *wp;
        CloseFd(&w.ReqFd);
        while (!w.Reaped) Reap(b, w, true);
        CloseFd(&w.OutFd);
        CloseFd(&w.ErrFd);
    }
    b.Workers.clear();
}

// Descriptors 0-2 that are closed would be taken by the first pipes.
void KeepStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
}

void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait for workers returns at once
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool HaveWork(const Batch& b) {
    if (b.ListOpen || HavePending(b)) return true;
    for (const auto& w : b.Workers)
        if (!w->InFlight.empty()) return true;
    return false;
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
    b.ListOpen = opt.FilesFromStdin;
    b.ModeName = ReportModeName(opt.Mode);
    b.RunOptions.push_back("--json");
    b.RunOptions.insert(b.RunOptions.end(), opt.PassedOn.begin(), opt.PassedOn.end());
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
            close(b.RootFd);
            return kStatusUsage;
        }
    }
    CatchStopSignals();
    b.Progress = isatty(STDERR_FILENO) == 1;
    b.Start = Now();
    while (gStopSignal == 0 && !b.OutputLost) {
        Feed(b);
        DropFolders(b);
        PrepareReady(b);
        if (!HaveWork(b) || b.OutputLost) break;
        Round(b);
        ShowProgress(b, false);
    }
    DropFolders(b);
    const int stopSignal = gStopSignal;
    if (stopSignal != 0 || b.OutputLost) {
        StopAll(b);
    } else {
        EndWorkers(b);
    }
    ShowProgress(b, true);
    close(b.RootFd);
    if (b.OutputLost) {
        std::fprintf(stderr, "%s: standard output could not be written; the batch was stopped\n", kToolName);
        return kStatusOutputLost;
    }
    if (stopSignal != 0) {
        // Lines of files done that wait for earlier ones are written (in the
        // list's order, with gaps), then the batch ends of the signal.
        for (const auto& [index, line] : b.Waiting)
            if (!WriteOut(line)) break;
        std::fprintf(stderr, "%s: stopped by signal %d after %zu of %zu files\n", kToolName, stopSignal, b.Done,
                     opt.Files.size());
        signal(stopSignal, SIG_DFL);
        raise(stopSignal);
        return kStatusOutputLost;
    }
    if (opt.Files.empty()) {
        std::fprintf(stderr, "%s: no files to analyse\n", kToolName);
        return kStatusUsage;
    }
    return b.Failed > 0 ? kStatusWorkerFailed : kStatusDone;
}
