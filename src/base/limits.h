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
// A name cut to fit kFileNameLimit keeps its extension (".exe", ".docm") when
// the part from its last '.' is at most this many bytes: what kind of file it
// is stays visible. A longer tail is no extension and is cut like the rest.
constexpr uint32_t kKeptExtensionLimit = 32;

// ---- Signatures shared by several analyses ---------------------------------
// The compound-file signature: the input test, the reader, the catalogue row
// and the brute-force sweep all look for these eight bytes.
constexpr uint8_t kCompoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Bytes shown by the hex dump that follows a hit.
constexpr uint32_t kHitDumpLength = 256;

// ---- INFO -------------------------------------------------------------------
// Most bytes of one module's decompressed text (one short of 16 MiB).
constexpr uint32_t kMacroTextLimit = 0xFFFFFF;
// Decompressed bytes (dir streams and module texts together) allowed per byte
// of input, beyond one full module text. Real projects inflate about fourfold;
// a hostile container could reach some 680-fold per stream.
constexpr uint64_t kInflatePerFileByte = 16;
// A decompressed `dir` stream holds a few records per module: some kilobytes
// in real projects. It is decompressed only as far as its records go, in
// steps from the first size up to this cap, so that decoy dir streams that
// inflate to megabytes cannot use up the run's budget.
constexpr size_t kDirFirstStep = 16 * 1024;
constexpr size_t kDirTextLimit = 1024 * 1024;
// Modules a dir stream may name: PROJECTMODULES counts them in 16 bits.
constexpr size_t kMaxModules = 0xFFFF;
// Past this depth an element's line carries its depth as a number instead of
// more blanks: a hostile file can nest storages as deep as it has entries,
// which would make the output grow with the square of its size.
constexpr uint32_t kMaxIndent = 256;
// Directories of at most this many entries find their decoded entries through
// an array by id (4 bytes each, 64 KiB at most); bigger ones, which a hostile
// file can claim by the million and leave unreached, through a map.
constexpr uint32_t kCfbDenseEntries = 16384;

// ---- SCAN -------------------------------------------------------------------
// Hits the catalogue sweep and the probes hold (4 bytes each) before they
// fall back to one pass per slot, printing as they go: memory stays bounded
// whatever the input holds.
constexpr uint64_t kCollectLimit = 4u << 20;
constexpr uint64_t kProbeHitLimit = 4u << 20;
// Most hits the brute-force sweep keeps in memory at once (8 bytes each). A
// file with more is searched again in batches of keys.
constexpr size_t kBruteHitLimit = size_t{1} << 21;

// Bytes of a part's label in the name of a dump made from that part (BRUTE
// over decoded parts): enough to tell parts apart, short enough that the
// base name keeps a readable start within kFileNameLimit.
constexpr size_t kDumpLabelLimit = 96;

// ---- Decryption -------------------------------------------------------------
// Most bytes one decryption (an OOXML package or an Excel workbook stream)
// produces. Both are no larger than the stream that holds them, but the
// decrypted copy is a second buffer beside the mapped file, and an OOXML
// package is read again after it; 256 MiB is far above any real document.
constexpr uint64_t kDecryptedBytesLimit = 256ull << 20;
// Most key-derivation rounds one encrypted object may ask for. Office writes
// 100,000; a file asking more than ten times that is built to cost time, and
// is refused before any of its rounds are run, leaving the run's budget below
// to the other objects.
constexpr uint32_t kDecryptSpinCountLimit = 1'000'000;
// Key-derivation rounds (one hash each) that all decryptions of one run may
// spend together, whatever the number of encrypted objects and passwords
// tried: a package may hold 65,535 members each asking for the per-object
// limit, which would take hours. A round of SHA-512 (the dearest hash a file
// may name; SHA-384 costs the same) takes about 0.2 us of processor time on
// the development machine (an AMD EPYC core: 4,000,000 rounds in 0.72-0.88 s),
// so this keeps a whole run to about a second; it pays for 50 derivations at
// the 100,000 rounds Office writes. A derivation the rest of the budget
// cannot pay for is refused whole and said ("key derivation limit reached"):
// the run is incomplete.
constexpr uint64_t kKeyDerivationRunLimit = 5'000'000;
// Derivations a run remembers (password, salt, spin count, hash and key size
// with the key they gave), so that objects sharing one descriptor, as the
// copies of one encrypted part do, derive once. Each entry holds at most a
// salt of 1 KiB and a key of 64 bytes.
constexpr uint32_t kKeyDerivationCacheLimit = 64;
// Most bytes of the XML key descriptor of an agile-encrypted package. Office
// writes 1-2 KiB, a few more with certificate key encryptors; the descriptor
// is scanned linearly, so the cap only keeps a hostile stream from making the
// scan walk megabytes of markup.
constexpr uint32_t kEncryptionXmlLimit = 1u << 20;

// ---- Containers (zip packages, RTF objects, MIME and Word XML parts) ---------
// Members listed per zip package. Real Office packages hold tens to a few
// hundred parts; a claim of millions is an attack on the listing's memory.
constexpr uint32_t kZipMemberLimit = 65536;
// Largest central directory read. Each entry is 46 bytes plus its name, extra
// field and comment; 16 MiB covers the member limit with long names.
constexpr uint64_t kZipCentralDirectoryLimit = uint64_t{16} << 20;
// The end record lies within its own 22 bytes plus a comment of at most 65535
// bytes from the end, so the backward search looks no further.
constexpr uint32_t kZipEndSearch = 65535 + 22;
// Budgets a caller gives InflateZipMember: bytes inflated from one member, and
// from all members of one run together. A vbaProject.bin is a few MiB at most;
// the budgets bound what a zip bomb can make the tool hold in memory.
constexpr uint64_t kZipMemberInflateLimit = uint64_t{256} << 20;
constexpr uint64_t kZipRunInflateLimit = uint64_t{1} << 30;
// Bytes inflated (and thrown away), plus bytes searched for a data
// descriptor, by one walk of a package's local headers to learn where data
// that keeps its sizes in a descriptor ends. Real members end within their
// few MiB; past this the walk ends such members at the next zip signature
// instead, and says so. It also keeps the descriptor search from looking at
// the rest of the file once per member.
constexpr uint64_t kZipLocalWalkInflateLimit = uint64_t{1} << 30;
// Packages opened inside packages (a package member that is itself a
// package), counting the outermost as depth 1. Real documents nest at most
// two deep (an embedded workbook in a document).
constexpr uint32_t kPackageNestingLimit = 4;

// RTF group nesting beyond which a file (and an object whose data holds such
// groups) is flagged. The scan keeps a depth counter and the depths where the
// current object and skipped group opened, no state per group, so deeper
// nesting costs no memory and is still scanned linearly; documents that
// nest this deep are built to trip readers with a stack per group.
constexpr uint32_t kRtfGroupDepthLimit = 4096;
// Objects decoded per RTF file; more are counted but not decoded.
constexpr uint32_t kRtfObjectLimit = 1024;
// Bytes decoded from one object or hex run, and from one file altogether.
// The decoded data is at most half the file's size; these bound a huge file.
constexpr uint64_t kRtfObjectBytesLimit = uint64_t{64} << 20;
constexpr uint64_t kRtfFileBytesLimit = uint64_t{256} << 20;
// Hex digits in a row (white space between them allowed) outside objects
// that count as a hidden blob; shorter runs are ordinary text.
constexpr uint32_t kRtfHexRunMinDigits = 512;
// Hex runs decoded per file; more are counted but not decoded.
constexpr uint32_t kRtfHexRunLimit = 1024;

// Bytes from the start of a file searched for a "MIME-Version:" header, and
// for "<?xml" before a Word XML document's root.
constexpr uint32_t kMimeSniffBytes = 64 * 1024;
// Base64 parts decoded per MIME or Word XML file; more are counted only.
constexpr uint32_t kMimePartLimit = 1024;
// Bytes decoded from one base64 part, and from one file altogether.
constexpr uint64_t kBase64PartLimit = uint64_t{64} << 20;
constexpr uint64_t kMimeFileBytesLimit = uint64_t{256} << 20;
// Bytes of one MIME part's header block kept for reading its fields. Real
// parts carry a few hundred bytes of headers, but readers accept any number
// of them, and padding headers that push Content-Transfer-Encoding past a
// small block would hide the part; 1 MiB is far beyond any real block and
// still a bounded copy. A longer block is cut and said to be (its part may
// then be missed, so the run is incomplete).
constexpr uint32_t kMimeHeaderBlockLimit = 1024 * 1024;
// Bytes of a Word XML document handed to the XML parser at a time (its
// interface takes an int length; the pieces also bound its own buffer).
constexpr uint32_t kXmlFeedBytes = 1024 * 1024;
// The "ActiveMime" magic is looked for this far into a decoded part, and a
// zlib header this far when the header's own field does not point at one.
constexpr uint32_t kActiveMimeMagicSearch = 64;
constexpr uint32_t kActiveMimeZlibSearch = 256;
// Bytes inflated from one ActiveMime blob (a compound file of macros).
constexpr uint64_t kActiveMimeInflateLimit = uint64_t{64} << 20;

// ---- OneNote sections (container/onenote.h) -----------------------------------
// Files kept from one section. Real notebooks attach a handful of files and
// pictures; each kept one costs a line, a digest and maybe a written file.
constexpr uint32_t kOneNoteFileLimit = 4096;
// File nodes and list fragments read while looking for the files' names. Real
// sections hold some thousands; lists may point at each other without end.
constexpr uint32_t kOneNoteNodeLimit = 1u << 20;
// Lists referenced from lists: real sections nest four or five deep.
constexpr uint32_t kOneNoteListDepthLimit = 32;
// Bytes of names and extensions read from the lists (UTF-16, before they are
// converted) in one section, and declarations kept: real sections name a
// handful of files in some hundred bytes. Lists that overlap can make the
// same bytes be read again and again; these bound what that costs.
constexpr uint64_t kOneNoteTextLimit = 1u << 20;
constexpr uint32_t kOneNoteDeclarationLimit = 4 * kOneNoteFileLimit;
// Nested property sets inside one object's properties.
constexpr uint32_t kOneNotePropertyDepthLimit = 8;

// ---- Embedded objects -------------------------------------------------------
// Deepest nesting of PowerPoint record containers the walk descends into.
// Real presentations nest about eight deep; anything far deeper is built to
// make the walk's stack grow.
constexpr uint32_t kPptRecordDepthLimit = 64;
// Most record headers read in one PowerPoint Document stream. A record takes
// at least 8 bytes, so this covers a 32 MiB stream of empty records; real
// streams hold a few thousand to a few hundred thousand.
constexpr uint32_t kPptRecordLimit = 4u << 20;
// Most bytes of a presentation's Current User stream read: it holds one
// CurrentUserAtom of a few dozen bytes and a user name.
constexpr uint64_t kPptCurrentUserLimit = 64 * 1024;
// Most ExOleObjStg records kept per stream (the largest real presentation in
// our corpus has 80); each one kept costs a struct, not its payload.
constexpr uint32_t kPptOleObjectLimit = 65536;
// Most UserEditAtom records followed back from the current edit. Each
// incremental save appends one; real presentations carry a handful, and a
// chain that goes on (or loops) is built to keep a reader busy.
constexpr uint32_t kPptUserEditLimit = 4096;
// Most persist-directory words (run heads and offsets) read over all edits
// of one stream. A persist id has 20 bits, so one directory names at most
// 2^20 objects; the entries are kept (12 bytes each) to tell current objects
// from replaced ones, and every edit may name a directory as large again.
constexpr uint32_t kPptPersistEntryLimit = 1u << 20;
// Most CryptSession10Container records kept per stream: a presentation has
// one; a few more show a file built to confuse.
constexpr uint32_t kPptCryptSessionLimit = 16;
// Most bytes one embedded object may inflate to. Embedded workbooks, VBA
// projects and packages run to a few MiB; a zlib stream can claim a
// thousand times its size.
constexpr size_t kEmbeddedInflateLimit = size_t{64} << 20;
// Most bytes of a stream read to decide whether a document is encrypted
// (WordDocument's FIB, a table stream's header, a workbook's globals, a
// PowerPoint Document stream, EncryptionInfo). Every marker lies well inside
// this; a larger stream is read up to it and said to be clipped.
constexpr uint64_t kEncryptionReadLimit = uint64_t{64} << 20;
// Most bytes of a VBA PROJECT stream read when looking for its password line
// or its module lines; real ones hold a few hundred bytes to a few KiB.
constexpr uint64_t kProjectTextLimit = uint64_t{1} << 20;
// Longest label or path an Ole10Native header may hold before it is cut and
// said to be cut; Windows paths stop at 32767 units.
constexpr uint32_t kPackageNameLimit = 32768;

// ---- What files carry: embedded objects and container parts together ------
// Bytes that all embedded objects, package members, decoded RTF objects,
// base64 parts and decrypted streams of one run may add up to. Each of them
// has its own limit too; this one bounds a file made of many of them.
constexpr uint64_t kNestedBytesLimit = uint64_t{1} << 30;
// How deep objects may sit inside objects (a compound file in a package in a
// decrypted package ...). Each level is opened with the same readers; a
// hostile file could nest itself without end.
constexpr uint32_t kNestingDepthLimit = 4;

// ---- The run's budget: what every part of one run draws on ------------------
// Parts (embedded objects, package members, decoded and decrypted pieces,
// packaged files) one run opens: a floor, one more per kRunInputBytesPerPart
// bytes of input, and never more than kRunPartLimit. Real documents carry
// tens to a few hundred parts, each taking kilobytes of the file; a package
// can name one member 65,535 times in a few hundred kilobytes, and each part
// costs a line of output, a detection and possibly a decryption.
constexpr uint32_t kRunPartFloor = 256;
constexpr uint64_t kRunInputBytesPerPart = 128;
constexpr uint32_t kRunPartLimit = 10000;
// Bytes of names and paths one run puts into its output (part lines, the
// nested elements' part names, the JSON paths), as a multiple of the input's
// size plus a floor. Each nested part names what carries it; a hostile file
// nests long names so that the output would grow with the square of its size.
constexpr uint64_t kRunNameBytesPerInputByte = 4;
constexpr uint64_t kRunNameBytesFloor = uint64_t{64} << 10;
// Bytes one run writes into the objects folder (packaged files). The macro
// texts are bounded by the decompression budget above; packaged files come
// from the file or its inflated members, and a package of packages would
// otherwise write each payload once per level.
constexpr uint64_t kRunWrittenBytesLimit = uint64_t{256} << 20;

// ---- Macro analysis (one module's source text) -------------------------------
// Findings kept per module. A finding is one rule (or one indicator, one
// decoded string) with the count of its occurrences, so real modules give a
// few dozen; a module built of thousands of distinct URLs or encoded strings
// would otherwise make the report as large as the module. Further new
// findings are counted as dropped and the result says the limit was reached,
// except the first finding of each rule (in comments, and elsewhere): a flood
// of one kind (thousands of URLs in comments) must not hide another kind (the
// Shell call after them). Those add at most two per rule of the fixed table.
constexpr uint32_t kVbaFindingLimit = 4096;
// Bytes of decoded strings (hex, base64, StrReverse, Chr chains) produced per
// module, all depths together. Each decoded value is kept in its finding and
// scanned again, so this bounds both memory and the extra scanning; real
// droppers decode a few KiB to a few hundred KiB of command lines and scripts.
// A string the budget cannot pay for (a value decoded before costs nothing)
// is a finding of its own, "not decoded", which counts as obfuscation, and
// the run is incomplete.
constexpr uint64_t kVbaDecodedBytesLimit = uint64_t{1} << 20;
// How many times a decoded value is decoded again (base64 inside base64, a
// hex string inside a decoded script). Each level is bounded by the byte
// budget above; the depth cap stops a value that decodes to itself.
constexpr uint32_t kVbaDecodeDepthLimit = 3;
// Longest keyword, indicator, argument or procedure name kept in a finding;
// longer text is cut and the finding says so. A URL or file name has no
// length limit in the source, and a hostile module could make every field
// megabytes long.
constexpr uint32_t kVbaFieldLimit = 1024;

// ---- Folding of string expressions (VBA) and formulas (Excel 4) -------------
// Evaluation steps one fold may take: a floor, and so many per byte of the
// text it reads (every module of a project, every formula of a workbook). A
// step is a token read or a byte of a value built, so the work stays linear
// in the text whatever the expressions do; past it nothing more is folded and
// the report says so.
constexpr uint64_t kFoldStepFloor = uint64_t{1} << 20;
constexpr uint64_t kFoldStepsPerByte = 16;
// How deep an expression nests (parentheses, arguments) and how long a chain
// of constants referring to constants (or cells to cells) is followed. Real
// code nests a handful of levels and chains a few constants; the cap bounds
// the evaluator's recursion.
constexpr uint32_t kFoldDepthLimit = 64;
// Longest value one fold builds. Real droppers build command lines and
// scripts of a few KiB; a doubling constant (b = a & a, c = b & b ...)
// would otherwise grow without end.
constexpr size_t kFoldStringLimit = size_t{64} << 10;
// Distinct folded strings kept per project or workbook: each is a row and is
// scanned again. Real documents give a few dozen.
constexpr uint32_t kFoldValueLimit = 4096;
// Bytes of folded values kept per project or workbook, all values together:
// each value is shown and scanned again, and kFoldValueLimit values of
// kFoldStringLimit bytes would be 256 MiB.
constexpr uint64_t kFoldKeptBytesLimit = uint64_t{4} << 20;
// Module text a run keeps for folding (a project's constants are read from
// all its modules before any expression is folded). The run's decompression
// budget bounds the text already; this bounds the copies. Modules past it are
// not folded, and the report says so.
constexpr uint64_t kFoldTextBytesLimit = uint64_t{64} << 20;
// How many times FORMULA writes are followed into the cells they write (the
// written formula may write another one). Each round is bounded by the step
// budget above; real sheets write one or two levels deep.
constexpr uint32_t kXlmFoldRoundLimit = 8;

// Findings the analysis report of one run keeps, all modules and parts
// together. The per-module limit above bounds one module, but a run meets up
// to kRunPartLimit parts and 65535 modules per project; past this the report
// says the limit was reached (and the run is incomplete). Past it, the first
// row of each kind (category, group and meaning; in a comment or not) is still
// kept, up to kRunFindingKindLimit more rows: the kinds come from the
// analyses' fixed tables, so real runs never reach that second limit.
constexpr uint32_t kRunFindingLimit = 20000;
constexpr uint32_t kRunFindingKindLimit = 4096;

// ---- Verdict ------------------------------------------------------------------
// Reasons a verdict lists: one per row of the verdict table and thing found,
// heaviest first. A file with thousands of distinct findings would make the
// verdict as long as the analysis it sums up; past this the verdict says how
// many more there were (their level is counted all the same).
constexpr uint32_t kVerdictReasonLimit = 32;
// Facts the verdict keeps of places not read (damaged parts, limits, encrypted
// content): the first of them name the places, the rest are counted. Every
// other fact is bounded by the limit of what it comes from (analysis rows,
// parts, rule matches; hits are kept once per kind).
constexpr uint32_t kVerdictUnreadFacts = 64;
// Bytes of a found thing a reason quotes: enough to recognise it; the analysis
// row above it has it whole.
constexpr size_t kVerdictWhatBytes = 120;
// Module source kept inline in the JSON report (--json-code), all modules
// together. Texts are already bounded by the decompression budget; this
// keeps the report a size a pipeline can hold in memory: the modules past it
// are said as cut.
constexpr uint64_t kJsonCodeBytesLimit = uint64_t{64} << 20;

// ---- Passwords ------------------------------------------------------------
// Characters of one password: Office itself takes at most 255.
constexpr size_t kPasswordLengthLimit = 255;
// Bytes of a --password-file. Every password is tried on every encrypted part
// (each try costs a key derivation, bounded by the run's derivation budget),
// so a list longer than a few thousand words cannot be tried anyway.
constexpr size_t kPasswordFileLimit = size_t{1} << 20;
constexpr size_t kPasswordCountLimit = 10000;

// ---- The analyst's own YARA rules (src/rules) --------------------------------
// Offsets of matched strings kept per matching rule and part. YARA itself
// counts up to a million matches of one string; the report needs where a rule
// hit, not every hit of a string that occurs all over a part. A rule whose
// offsets were cut says so (RuleMatch::StringsCut).
constexpr uint32_t kRuleStringMatchLimit = 128;
// Rule matches kept per run, over all parts. A set of thousands of rules over
// a file of thousands of parts could otherwise make the report (and its
// memory) grow with their product; further matches are counted, not kept.
constexpr uint32_t kRuleMatchRunLimit = 10000;
// String offsets kept per run, over all rule matches: with the two limits
// above alone a run could keep 1.28 million offsets (some 60 MiB of report).
constexpr uint32_t kRuleOffsetRunLimit = 100000;
// Bytes handed to the rules per run. A run reads an input under 4 GiB and
// decodes at most kNestedBytesLimit more; this covers both once. A caller that
// hands the same bytes over again and again (every level of nesting) runs out
// here, and the parts left over are said not to be scanned.
constexpr uint64_t kRuleScanBytesLimit = (uint64_t{4} << 30) + kNestedBytesLimit;
// Time all rule scans of one run may take together, in seconds. A rule set of
// a few thousand rules scans real documents in well under a second; a regular
// expression or loop written without care can take minutes per megabyte, and
// a hostile file can be built to be that megabyte. The rest of the run's time
// left is handed to each scan as YARA's own timeout.
constexpr uint32_t kRuleScanTimeoutSeconds = 60;
// Memory one rule scan may add to the process. YARA keeps every match of
// every string until the scan ends (up to a million per string, 56 bytes
// each), so ordinary rules over a part full of what they look for take some
// 55 MB per rule ($u = "http" nocase over 4 MB of "http": 50 rules 2.8 GB).
// The scan's address space is capped this far above what the process maps
// when it starts (RLIMIT_AS, lowered for the scan and set back after); YARA's
// allocations past it fail, the scan stops, and the part is said not scanned.
// Real rule sets over real documents need a few MiB.
constexpr uint64_t kRuleScanMemoryLimit = uint64_t{256} << 20;
// Bytes of each matched string YARA copies aside (YR_CONFIG_MAX_MATCH_DATA,
// 512 by default). Nothing the tool reports needs them, and at YARA's cap of a
// million matches per string the default costs half a gigabyte per string.
constexpr uint32_t kRuleMatchDataBytes = 0;

// ---- Links: fields, relationships, OLE links, Equation Editor objects --------
// Findings (links and Equation Editor objects) kept per scan. A real
// document carries a few to a few hundred hyperlinks; a file built of
// millions of fields would otherwise make the report as large as the file.
// Further findings are counted as dropped.
constexpr uint32_t kLinkLimit = 4096;
// Bytes kept of a link's target and detail text. A DDE command line stops
// at 255 characters in Word and addresses at a few KiB; a longer text is cut
// and the link says so.
constexpr uint32_t kLinkTextLimit = 4096;
// Bytes of one field instruction collected. Real instructions are a line;
// an instruction padded with megabytes would be copied per nesting level
// otherwise. Past it the instruction is cut (and classified on what is kept).
constexpr uint32_t kLinkFieldTextLimit = 64 * 1024;
// Fields open inside each other at once. Word builds a few levels (a QUOTE
// inside a DDEAUTO, an IF around both); each level keeps an instruction.
// Deeper fields are skipped whole.
constexpr uint32_t kLinkFieldNestingLimit = 64;
// Pieces of a Word piece table read. Each takes 12 bytes of the table
// stream; real documents have a few to some thousands, a fast-saved one
// tens of thousands.
constexpr uint32_t kWordPieceLimit = 1u << 20;
// Storages of one compound file, and monikers per OLE stream or object,
// inspected. Real documents carry tens of objects; the search for monikers
// in an object's raw bytes stops after this many candidates. Storages cost a
// look-up of their children each, so the walk of a whole directory (at most
// one entry per 128 bytes of the file) is bounded by the file's size; the
// limit only stops a directory of millions of entries.
constexpr uint32_t kLinkObjectLimit = 1u << 20;
// Bytes of a storage's path kept as the label of what is found in it: a
// chain of storages thousands deep would otherwise copy its whole path once
// per level.
constexpr size_t kLinkPathLimit = 1024;
constexpr uint32_t kLinkMonikerLimit = 256;
// Composite monikers hold monikers; nesting past this is built to recurse.
constexpr uint32_t kLinkMonikerDepthLimit = 8;
// Bytes of one stream or package part read for links (a WordDocument
// stream, a table stream, document.xml, a .rels part, an embedded object).
// Far above any real document part; a larger one is read this far.
constexpr uint64_t kLinkStreamReadLimit = uint64_t{64} << 20;
// MTEF records walked in one Equation Native stream looking for its FONT
// record. Real equations put it within the first few records; the walk is
// linear, the cap only ends a stream of millions of empty records early.
constexpr uint32_t kEquationRecordLimit = 65536;
// Bytes of an equation's font name kept for the report (its length is
// always given whole).
constexpr uint32_t kEquationFontNameKept = 256;

// ---- VBA p-code (a module's compiled form, beside its source) ----------------
// Entries kept per list (identifiers, built-in names, calls, procedures,
// string literals) of one module's p-code. Each list holds distinct entries
// and a real module refers to a few hundred names; a module built of
// thousands of distinct literals would otherwise make the report as large as
// the module. Further entries are counted as dropped and the result says so.
constexpr uint32_t kPcodeListLimit = 4096;
// Bytes of string literals kept per module, all literals together. Each one
// is at most 65535 bytes (its length is 16 bits); real modules hold a few KiB
// to a few hundred KiB of them. The kept literals are handed to the macro
// analysis, so this also bounds the work done there.
constexpr uint64_t kPcodeStringBytesLimit = uint64_t{1} << 20;

// ---- Excel 4 (XLM) macros and formulas ---------------------------------------
// Records walked per workbook stream (a record takes at least 4 bytes, so
// this covers a 64 MiB stream of empty records; real workbooks hold tens of
// thousands). Each sheet's substream is walked once, up to the next one's
// start, so the walk stays linear whatever the BOUNDSHEET offsets say.
constexpr uint32_t kXlmRecordLimit = 16u << 20;
// Cells (formulas and macro-sheet labels) kept per file. Real macro sheets
// hold tens to a few thousand; obfuscated ones spread one character per cell
// over tens of thousands. Each cell costs its texts and a struct.
constexpr uint32_t kXlmCellLimit = 1u << 18;
// Longest formula or value text kept, in bytes. Excel itself stops a
// formula at 8,192 characters; UTF-8 may need three bytes for one.
constexpr uint32_t kXlmFormulaTextLimit = 3 * 8192;
// Bytes of formula, value and name text kept per file altogether: the
// report (and the analysis text made from it) stays a bounded size.
constexpr uint64_t kXlmTextBytesLimit = uint64_t{64} << 20;
// Bytes the formula decoder may copy while building one formula's text, per
// byte of its tokens (plus a floor). Nested functions and parentheses copy
// their arguments once per level, so a formula of thousands of nested
// parentheses would cost the square of its size; past this the text is cut.
constexpr uint32_t kXlmDecodeWorkPerByte = 64;
constexpr uint32_t kXlmDecodeWorkFloor = 64 * 1024;
// Longest sheet prefix ("[book.xls]Sheet1!", "server|'topic'!") a 3-D
// reference is shown with; longer ones are cut and end in "...!". Every
// EXTERNSHEET entry keeps its prefix, so a long external path named by
// many entries would otherwise cost their product.
constexpr uint32_t kXlmSheetPrefixLimit = 1024;
// Defined names (and EXTERNSHEET entries) kept per file (Excel allows any number; real workbooks hold
// up to a few thousand).
constexpr uint32_t kXlmNameLimit = 65536;
// DDE links kept per file: real files carry a handful.
constexpr uint32_t kXlmDdeLimit = 4096;
// Sheets kept per workbook (BOUNDSHEET records or <sheet> elements); Excel's
// own limit is memory, real workbooks hold at most a few hundred.
constexpr uint32_t kXlmSheetLimit = 65536;
// Shared strings (SST) kept to resolve macro-sheet labels, and their bytes.
// Each string is cut to kXlmFormulaTextLimit.
constexpr uint32_t kXlmSstStringLimit = 1u << 20;
constexpr uint64_t kXlmSstBytesLimit = uint64_t{64} << 20;

// Text spreadsheets: Excel opens text that holds stray control bytes (a
// NUL, an end-of-file mark 0x1A). Text is taken for a CSV when it holds at
// most this many control bytes (tab and line ends aside), or when at most
// one byte in kCsvControlShare is one: compressed or binary data holds one
// in eight or more.
constexpr uint64_t kCsvStrayControlBytes = 4;
constexpr uint64_t kCsvControlShare = 32;

// ---- Batch mode (many files, a pool of worker processes) ----------------------
// Most worker processes at once (--jobs): each holds a file's mapping and its
// run's buffers, so more than a machine's cores only adds memory.
constexpr uint32_t kBatchJobsLimit = 256;
// A file's run is stopped (SIGKILL) after this many seconds unless
// --file-timeout says otherwise: real documents take well under a second; a
// run past two minutes is a fault, and one stuck worker must not hold a slot.
constexpr uint32_t kBatchTimeoutDefault = 120;
// The longest --file-timeout accepted: one day.
constexpr uint32_t kBatchTimeoutLimit = 86400;
// A worker's address space (RLIMIT_AS) in MiB unless --file-memory says
// otherwise. A run maps its input and, with BRUTE, holds a decrypted image of
// it besides the decoded parts: documents up to about 1 GiB fit (larger ones
// need --file-memory raised, or 0). A runaway allocation costs that file its
// report (a line with status -20, "memory limit"; first run again in a fresh
// worker when its worker had run other files) or kills its worker, instead of
// taking memory from the other workers.
constexpr uint64_t kBatchMemoryDefaultMiB = 4096;
// A worker is recycled (it ends after its file and a fresh one takes over)
// once it has run this many files, so that nothing a long run of files may
// leave behind (heap fragments, caches of the libraries) grows without end;
// starting a worker costs about a millisecond, so this adds under 0.001 ms a
// file.
constexpr uint32_t kBatchWorkerFileLimit = 2000;
// ... or once its heap (in use, or kept by the allocator for the next file)
// passes this many MiB: one large file's buffers do not stay with the worker
// and eat into the address space the next files get. Real documents need a
// few MiB; the kept heap is what makes the next files fast, so the limit
// leaves room for the large ones.
constexpr uint64_t kBatchWorkerHeapRecycleMiB = 256;
// The largest --file-memory accepted (1 TiB): beyond it the limit means nothing.
constexpr uint64_t kBatchMemoryLimitMiB = uint64_t{1} << 20;
// Bytes of one file's JSON report the batch holds before it is written out
// whole (reports are checked before they are printed, so they are kept in
// memory). Real reports are kilobytes; a file of millions of hits makes
// hundreds of megabytes. A worker whose report passes this is stopped and
// the file's line says so.
constexpr size_t kBatchReportLimit = size_t{512} << 20;
// Bytes of a worker's standard error kept (its tail is dropped): the one-file
// run writes at most a line there; a dying worker's message goes into the
// file's line.
constexpr size_t kBatchStderrLimit = 4096;
// With --keep-order, files finished out of order wait for the ones before
// them; no new file starts while this many (beyond the jobs) are waiting, so
// one slow file cannot make the batch hold every later report.
constexpr uint32_t kBatchOrderWindow = 256;
// Attempts at a free per-file output folder name (<n>-<name>, then
// <n>~2-<name>, ...) when an entry of that name already exists.
constexpr uint32_t kBatchFolderAttempts = 100;

// ---- Metadata and hiding places ---------------------------------------------
// Bytes of one property set stream read (SummaryInformation and its kin):
// real ones hold a few hundred bytes to a few KiB (a thumbnail up to tens of
// KiB); beyond this a stream is read up to it.
constexpr uint64_t kPropertySetStreamLimit = uint64_t{1} << 20;
// Properties read from one set, and entries of its dictionary: the format
// allows any number, Office writes a few dozen.
constexpr uint32_t kPropertyCountLimit = 4096;
// Bytes of text kept of one value (a string, or a vector's elements joined):
// enough for a payload a macro reads from a custom property or a document
// variable, so that the analysis sees it whole; more is cut and said.
constexpr size_t kPropertyValueLimit = size_t{64} << 10;
// Elements of one vector value read (HeadingPairs, TitlesOfParts).
constexpr uint32_t kPropertyVectorLimit = 4096;
// Bytes of names and values kept from one property set stream, or from one
// XML properties part: many properties may point at one long value.
constexpr uint64_t kPropertyStreamTextLimit = uint64_t{1} << 20;
// Metadata items (properties, VBA project fields, references, document
// variables, form strings, controls) kept for one run; more are said.
constexpr uint32_t kMetadataItemLimit = 20000;
// References read from one VBA project's dir stream: 16-bit counts bound a
// real project's references to a few dozen.
constexpr uint32_t kVbaReferenceLimit = 1024;
// Ribbon callbacks read from one customUI part: a ribbon with every control
// wired has a few hundred.
constexpr uint32_t kCustomUiCallbackLimit = 4096;
// Bytes of a Word table stream read to reach the document variables (the
// stream is read from its start up to their end): a table stream of a real
// document is tens of KiB to a few MiB.
constexpr uint64_t kWordVariablesReadLimit = uint64_t{64} << 20;
// The shortest printable run of a form's stream taken as a string: shorter
// runs are mostly the bytes of numbers and flags.
constexpr size_t kFormStringMinimum = 4;
// Strings taken from one form stream: a form with every control captioned
// and valued holds a few hundred.
constexpr uint32_t kFormStringLimit = 4096;
// Bytes of metadata text (names, values, paths, places) kept for one run:
// streams that share their sectors could otherwise repeat one long value
// without end.
constexpr uint64_t kMetadataTextLimit = uint64_t{16} << 20;
