// Every limit of the tool, in one place. Each bounds what a hostile input can
// make the tool spend (memory, disk, time, output) or what the file system
// accepts; reaching one is always said in the output, never silent.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Names ----------------------------------------------------------------
// BaseName keeps at most this many bytes of the path's last component.
constexpr uint32_t kBaseNameLimit = 1000;
// Storage for BaseName, zero-filled.
constexpr uint32_t kBaseNameStorage = 1024;
// A file name handed to the file system may be at most this long.
constexpr uint32_t kFileNameLimit = 255;

// ---- Signatures shared by several analyses ---------------------------------
// The compound-file signature: the input test, the reader, the catalogue row
// and the brute-force sweep all look for these eight bytes.
constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Bytes shown by the hex dump that follows a hit.
constexpr uint32_t kHitDumpLength = 256;

// ---- INFO -------------------------------------------------------------------
// Most bytes of one module's decompressed text (one short of 16 MiB).
constexpr uint32_t kMacroTextLimit = 0xFFFFFF;

// ---- Decryption -------------------------------------------------------------
// Most bytes one decryption (an OOXML package or an Excel workbook stream)
// produces. Both are no larger than the stream that holds them, but the
// decrypted copy is a second buffer beside the mapped file, and an OOXML
// package is read again after it; 256 MiB is far above any real document.
constexpr uint64_t kDecryptedBytesLimit = 256ull << 20;
// Most key-derivation rounds a file may ask for. Office writes 100,000; each
// round is one hash, so ten million keep the worst file to a few seconds of
// SHA-512 where the field itself would allow hours.
constexpr uint32_t kDecryptSpinCountLimit = 10'000'000;
// Most bytes of the XML key descriptor of an agile-encrypted package. Office
// writes 1-2 KiB, a few more with certificate key encryptors; the descriptor
// is scanned linearly, so the cap only keeps a hostile stream from making the
// scan walk megabytes of markup.
constexpr uint32_t kEncryptionXmlLimit = 1u << 20;
