// OneNote sections (.one, the revision-store format): the files a notebook
// carries. A section keeps every attached file and picture whole, unencoded,
// in a FileDataStoreObject:
//   GUID {BDE316E7-2665-4511-A4C4-8D4D0B7A9EAC}   u64 cbLength
//   u32 unused   u64 reserved   cbLength bytes of data, padded to 8 bytes
//   GUID {71FBA722-0F79-4A0B-BB13-899256426B24}
//
// The reader finds the objects in one forward search for the header GUID, so
// an object no list names (left by an earlier save, or hidden) is found as
// well; a found object's data is stepped over, so a notebook inside a
// notebook's attachment is left for the walk that opens that attachment.
//
// The names are found by following the file node lists from the header's
// root reference, bounded by node, list and depth limits (their references
// are untrusted: a list may point anywhere, at itself included):
// - the file data store list (FileDataStoreObjectReferenceFND) names each
//   object's GUID;
// - a file data object's declaration (ObjectDeclarationFileData3RefCountFND)
//   ties an object id to "<ifndf>{GUID}" and gives the extension;
// - an embedded file node (jcidEmbeddedFileNode, declared by
//   ObjectDeclaration2RefCountFND) holds the file's name (EmbeddedFileName)
//   and the object id of its file data (EmbeddedFileContainer); ids are
//   compared within one list, where they share one id table.
// A name or an extension the lists do not give stays empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_view.h"

// True when `file` starts with the .one section's file type GUID
// {7B5C52E4-D88C-4DA7-AEB1-5378D02996D3}.
bool IsOneNote(ByteView file);

struct OneNoteFile {
    uint64_t Offset = 0;       // of the object's header GUID
    uint64_t ClaimedSize = 0;  // cbLength
    ByteView Data;             // the data, clipped to the file; points into it
    bool Clipped = false;      // cbLength runs past the file's end
    bool NoFooter = false;     // the footer GUID is not where the padded data ends
    bool Listed = false;       // the file data store list names it (else found by the search only)
    std::string Name;          // the file's name as the notebook gives it (UTF-8, cut to kPackageNameLimit)
    std::string Extension;     // as its declaration gives it (".bat")
};

// What kept the reading from being whole (bits of OneNoteScan::Problems).
enum OneNoteProblem : uint32_t {
    kOneNoteFilesCut = 1u << 0,     // more than kOneNoteFileLimit objects: the rest counted only
    kOneNoteNodesCut = 1u << 1,     // kOneNoteNodeLimit file nodes (or lists) read: names may be missing
    kOneNoteListDamaged = 1u << 2,  // a file node list that is not one where a reference points: skipped
    kOneNoteDepthCut = 1u << 3,     // lists referenced deeper than kOneNoteListDepthLimit: not read
    kOneNoteNoRoot = 1u << 4,       // the header's root list reference is unreadable: no names
    kOneNoteNamesCut = 1u << 5,     // kOneNoteTextLimit or kOneNoteDeclarationLimit reached: names may be missing
};
const char* OneNoteProblemText(uint32_t bit);

struct OneNoteScan {
    std::vector<OneNoteFile> Files;  // in file order
    uint64_t FilesSeen = 0;          // objects found, kept or not
    uint32_t Problems = 0;           // OneNoteProblem bits
};

// Reads `file`; false (nothing found) when it is no OneNote section.
bool ReadOneNote(ByteView file, OneNoteScan* out);
