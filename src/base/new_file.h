// Every file the tool writes (macro sources, payloads, memory dumps) is made
// the same way: a new file under a temporary name, created with O_EXCL in a
// folder that was opened without following links, written, then renamed over
// its final name. A rename replaces the directory entry: it never follows a
// link planted at the final name, never writes into another link's inode and
// never opens a FIFO. A failed write removes the temporary file, so nothing
// half-written is left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Set once by the driver: the file being analysed, which no output may replace.
void ProtectInputFile(dev_t device, ino_t inode);

// errno-like reason used when the final name is the input file itself.
constexpr int kErrReplacesInput = -1;

// "No space left on device", or "it is the file being analysed".
const char* NewFileErrorText(int error);

struct NewFile {
    int DirFd = -1;
    int Fd = -1;
    int Slot = -1;            // entry in the table of files being written
    char TempName[40] = {};
    std::string FinalName;
    int Error = 0;            // first failure (errno or kErrReplacesInput); 0: none
};

// Starts `name` in the open folder dirFd. False (with f->Error) when the name
// is the input file or no temporary file can be created.
bool BeginNewFile(int dirFd, const std::string& name, NewFile* f);

// Appends n bytes. False (with f.Error) on a failed or short write.
bool WriteNewFile(NewFile& f, const void* data, size_t n);

// Closes the file and moves it into place. False (with f.Error, the
// temporary file removed) when that fails.
bool CommitNewFile(NewFile& f);

// Closes and removes the temporary file.
void AbandonNewFile(NewFile& f);

// Removes every temporary file still being written (async-signal-safe: the
// driver calls it when the run cannot go on).
void AbandonAllNewFiles();

// Opens (creating it with mode 0755 when absent) the folder `name` inside the
// open folder parentFd, never following a symbolic link. An entry of that name
// that is not a real folder (a link, a file, a FIFO) is refused. Returns the
// open folder's descriptor, or -1 with *error set.
int OpenOrCreateFolder(int parentFd, const std::string& name, int* error);

// Opens an existing folder by path (no link followed at its last component);
// -1 with *error set when it is not a real folder.
int OpenFolder(const char* path, int* error);
