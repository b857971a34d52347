#include "base/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

dev_t gInputDevice = 0;
ino_t gInputInode = 0;
bool gInputKnown = false;

// Files being written at once: one per writer (macro file, payload, dump).
constexpr int kPendingSlots = 8;
struct Pending {
    volatile sig_atomic_t Used;
    int DirFd;
    char Name[40];
};
Pending gPending[kPendingSlots];

// Attempts at a free temporary name before giving up: a planted entry can
// take a name, but not every one of these.
constexpr unsigned kTempAttempts = 64;

bool IsInput(int dirFd, const std::string& name) {
    struct stat st {};
    if (!gInputKnown || fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return st.st_dev == gInputDevice && st.st_ino == gInputInode;
}

void Release(NewFile& f) {
    if (f.Fd >= 0) close(f.Fd);
    f.Fd = -1;
    if (f.Slot >= 0) gPending[f.Slot].Used = 0;
    f.Slot = -1;
}

}  // namespace

void ProtectInputFile(dev_t device, ino_t inode) {
    gInputDevice = device;
    gInputInode = inode;
    gInputKnown = true;
}

const char* NewFileErrorText(int error) {
    if (error == kErrReplacesInput) return "it is the file being analysed";
    return std::strerror(error);
}

bool BeginNewFile(int dirFd, const std::string& name, NewFile* f) {
    f->DirFd = dirFd;
    f->FinalName = name;
    f->Error = 0;
    if (IsInput(dirFd, name)) {
        f->Error = kErrReplacesInput;
        return false;
    }
    int slot = -1;
    for (int i = 0; i < kPendingSlots && slot < 0; ++i)
        if (gPending[i].Used == 0) slot = i;
    if (slot < 0) {
        f->Error = EMFILE;
        return false;
    }
    static unsigned counter = 0;
    for (unsigned attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::snprintf(f->TempName, sizeof f->TempName, ".tvq-%ld-%u.part", static_cast<long>(getpid()), counter++);
        std::memcpy(gPending[slot].Name, f->TempName, sizeof f->TempName);
        gPending[slot].DirFd = dirFd;
        gPending[slot].Used = 1;
        f->Fd = openat(dirFd, f->TempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (f->Fd >= 0) {
            f->Slot = slot;
            return true;
        }
        gPending[slot].Used = 0;
        if (errno != EEXIST) break;
    }
    f->Error = errno;
    return false;
}

bool WriteNewFile(NewFile& f, const void* data, size_t n) {
    if (f.Error != 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = write(f.Fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            f.Error = w < 0 ? errno : EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool CommitNewFile(NewFile& f) {
    if (f.Error == 0 && close(f.Fd) != 0) f.Error = errno;
    f.Fd = -1;
    // The final name is checked again: it may have been planted meanwhile.
    if (f.Error == 0 && IsInput(f.DirFd, f.FinalName)) f.Error = kErrReplacesInput;
    if (f.Error == 0 && renameat(f.DirFd, f.TempName, f.DirFd, f.FinalName.c_str()) != 0) f.Error = errno;
    if (f.Error != 0) {
        AbandonNewFile(f);
        return false;
    }
    Release(f);
    return true;
}

void AbandonNewFile(NewFile& f) {
    if (f.Fd >= 0) close(f.Fd);
    f.Fd = -1;
    if (f.Slot >= 0) unlinkat(f.DirFd, f.TempName, 0);
    Release(f);
}

void AbandonAllNewFiles() {
    for (Pending& p : gPending) {
        if (p.Used == 0) continue;
        unlinkat(p.DirFd, p.Name, 0);
        p.Used = 0;
    }
}

int OpenOrCreateFolder(int parentFd, const std::string& name, int* error) {
    if (mkdirat(parentFd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = errno;
        return -1;
    }
    // O_NONBLOCK: a FIFO planted at the name must not stall the open.
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) *error = errno == ELOOP ? ENOTDIR : errno;
    return fd;
}

int OpenFolder(const char* path, int* error) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) *error = errno == ELOOP ? ENOTDIR : errno;
    return fd;
}
