#!/usr/bin/env python3
"""Builds samples/sample.doc, the small document that the README runs the tool on.

    python3 samples/make_sample.py            # writes sample.doc beside this script
    python3 samples/make_sample.py OUT.doc    # writes OUT.doc instead

Standard library only; the output is the same bytes on every run (no clock, no
randomness). Every byte is made here: a version-3 compound file (512-byte
sectors, 64-byte mini sectors) with

    WordDocument            5120 bytes in regular sectors: a Word-like header,
                            report text, and planted shellcode traits for SCAN
                            (FS:[30h], CALL next/POP, a NOP run, a LODSB/XOR/STOSB
                            loop, JMP/CALL/POP, a function prolog, FLDZ/FSTENV, API
                            names) and an executable header hidden by XOR 0x5a
                            that only BRUTE reveals
    1Table                  filler
    \\x05SummaryInformation  a property set with code page, title and author
    Macros/                 a VBA project:
      PROJECT                 the project's text description
      VBA/dir                 compressed dir stream naming module ThisDocument
      VBA/ThisDocument        01 16 01 performance cache, then at MODULEOFFSET
                              the compressed source of Sub AutoOpen()
      VBA/_VBA_PROJECT        version header

Children of each storage are a binary search tree in the compound file's
canonical order (shorter name first, then upper-cased comparison), all black.
The script checks its own output before writing it: the module's container
search lands on MODULEOFFSET, and the hidden executable is found by XOR key
0x5a alone.
"""

import os
import struct
import sys

SECTOR = 512
MINI_SECTOR = 64
MINI_CUTOFF = 4096
ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
FATSECT = 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF
XOR_KEY = 0x5A


# ---- MS-OVBA compression ------------------------------------------------

def offset_bits(pos):
    """Offset bits of a copy token after pos decoded bytes of a chunk."""
    return max((pos - 1).bit_length(), 4)


def compress_chunk(chunk):
    out = bytearray()
    seen = {}  # 3-byte prefix -> positions, nearest last
    pos = 0
    n = len(chunk)

    def remember(p):
        if p + 3 <= n:
            seen.setdefault(bytes(chunk[p:p + 3]), []).append(p)

    while pos < n:
        flag_at = len(out)
        out.append(0)
        for bit in range(8):
            if pos >= n:
                break
            best_len, best_off = 0, 0
            if pos > 0 and pos + 3 <= n:
                bits = offset_bits(pos)
                limit = min((0xFFFF >> bits) + 3, n - pos)
                for cand in reversed(seen.get(bytes(chunk[pos:pos + 3]), [])):
                    length = 0
                    while length < limit and chunk[cand + length] == chunk[pos + length]:
                        length += 1
                    if length > best_len:
                        best_len, best_off = length, pos - cand
            if best_len >= 3:
                token = ((best_off - 1) << (16 - bits)) | (best_len - 3)
                out += struct.pack('<H', token)
                out[flag_at] |= 1 << bit
            else:
                out.append(chunk[pos])
                best_len = 1
            for p in range(pos, pos + best_len):
                remember(p)
            pos += best_len
    if len(out) > 4096:
        return struct.pack('<H', 0x3FFF) + bytes(chunk).ljust(4096, b'\0')
    return struct.pack('<H', 0xB000 | (len(out) + 2 - 3)) + bytes(out)


def compress(data):
    out = bytearray(b'\x01')
    for at in range(0, len(data), 4096):
        out += compress_chunk(data[at:at + 4096])
    return bytes(out)


def decompress(container):
    """Reference decoder, used only to check compress()."""
    assert container[0] == 1
    out = bytearray()
    cur = 1
    while cur < len(container):
        header = struct.unpack_from('<H', container, cur)[0]
        end = min(cur + (header & 0xFFF) + 3, len(container))
        cur += 2
        start = len(out)
        if not header & 0x8000:
            out += container[cur:cur + 4096]
            cur += 4096
            continue
        while cur < end:
            flags = container[cur]
            cur += 1
            for bit in range(8):
                if cur >= end:
                    break
                if flags >> bit & 1:
                    token = struct.unpack_from('<H', container, cur)[0]
                    cur += 2
                    bits = offset_bits(len(out) - start)
                    length = (token & (0xFFFF >> bits)) + 3
                    offset = (token >> (16 - bits)) + 1
                    for _ in range(length):
                        out.append(out[-offset])
                else:
                    out.append(container[cur])
                    cur += 1
    return bytes(out)


# ---- the VBA project ----------------------------------------------------

MODULE_SOURCE = (
    'Attribute VB_Name = "ThisDocument"\r\n'
    'Attribute VB_Base = "1Normal.ThisDocument"\r\n'
    'Attribute VB_GlobalNameSpace = False\r\n'
    'Attribute VB_Creatable = False\r\n'
    'Attribute VB_PredeclaredId = True\r\n'
    'Attribute VB_Exposed = True\r\n'
    'Attribute VB_TemplateDerived = True\r\n'
    'Attribute VB_Customizable = True\r\n'
    'Sub AutoOpen()\r\n'
    '    \' Runs when the document is opened. This sample only says hello.\r\n'
    '    Dim greeting As String\r\n'
    '    greeting = "Hello from the Tremvolquadrisen sample document."\r\n'
    '    MsgBox greeting, vbInformation, "Sample"\r\n'
    'End Sub\r\n'
).encode('ascii')


def record(rid, data=b''):
    return struct.pack('<HI', rid, len(data)) + data


def utf16(text):
    return text.encode('utf-16-le')


def dir_stream(module_offset):
    stdole = (b'*\\G{00020430-0000-0000-C000-000000000046}#2.0#0#'
              b'C:\\Windows\\System32\\stdole2.tlb#OLE Automation')
    d = bytearray()
    d += record(0x0001, struct.pack('<I', 1))          # PROJECTSYSKIND: 32-bit Windows
    d += record(0x004A, struct.pack('<I', 0x61))       # PROJECTCOMPATVERSION
    d += record(0x0002, struct.pack('<I', 0x409))      # PROJECTLCID
    d += record(0x0014, struct.pack('<I', 0x409))      # PROJECTLCIDINVOKE
    d += record(0x0003, struct.pack('<H', 1252))       # PROJECTCODEPAGE
    d += record(0x0004, b'Project')                    # PROJECTNAME
    d += record(0x0005) + record(0x0040)               # PROJECTDOCSTRING
    d += record(0x0006) + record(0x003D)               # PROJECTHELPFILEPATH
    d += record(0x0007, struct.pack('<I', 0))          # PROJECTHELPCONTEXT
    d += record(0x0008, struct.pack('<I', 0))          # PROJECTLIBFLAGS
    d += struct.pack('<HIIH', 0x0009, 4, 0x5A3C9F21, 0x0011)  # PROJECTVERSION
    d += record(0x000C) + record(0x003C)               # PROJECTCONSTANTS
    d += record(0x0016, b'stdole') + record(0x003E, utf16('stdole'))  # REFERENCENAME
    registered = struct.pack('<I', len(stdole)) + stdole + struct.pack('<IH', 0, 0)
    d += struct.pack('<HI', 0x000D, len(registered)) + registered    # REFERENCEREGISTERED
    d += record(0x000F, struct.pack('<H', 1))          # PROJECTMODULES: one module
    d += record(0x0013, struct.pack('<H', 0xFFFF))     # PROJECTCOOKIE
    d += record(0x0019, b'ThisDocument')               # MODULENAME
    d += record(0x0047, utf16('ThisDocument'))         # MODULENAMEUNICODE
    d += record(0x001A, b'ThisDocument')               # MODULESTREAMNAME
    d += record(0x0032, utf16('ThisDocument'))
    d += record(0x001C) + record(0x0048)               # MODULEDOCSTRING
    d += record(0x0031, struct.pack('<I', module_offset))  # MODULEOFFSET
    d += record(0x001E, struct.pack('<I', 0))          # MODULEHELPCONTEXT
    d += record(0x002C, struct.pack('<H', 0xFFFF))     # MODULECOOKIE
    d += record(0x0022)                                # MODULETYPE: document module
    d += struct.pack('<HI', 0x002B, 0)                 # module terminator
    d += struct.pack('<HI', 0x0010, 0)                 # dir terminator
    return bytes(d)


def performance_cache():
    """Bytes in the place of the compiled module cache: a version header, then
    counters and zero runs. None of them looks like a container start."""
    cache = bytearray(b'\x01\x16\x01\x00')
    for i in range(1, 60):
        cache += struct.pack('<HHI', i, 0xFFFF, i * 0x18)
    cache += b'\x00' * 16 + b'\xFF' * 16
    return bytes(cache)


def container_search(stream):
    """The fallback search for a module's container start."""
    for p in range(len(stream) - 3):
        if stream[p] == 1 and stream[p + 1] != 0 and stream[p + 2] & 0xF0 == 0xB0:
            return p
    return None


def vba_streams():
    cache = performance_cache()
    source = compress(MODULE_SOURCE)
    assert decompress(source) == MODULE_SOURCE
    module = cache + source
    assert container_search(module) == len(cache)
    d = dir_stream(len(cache))
    dir_compressed = compress(d)
    assert decompress(dir_compressed) == d
    project = (
        'ID="{4B8E2F71-3C5A-4D9E-A1B6-70C2D8E9F314}"\r\n'
        'Document=ThisDocument/&H00000000\r\n'
        'Name="Project"\r\n'
        'HelpContextID="0"\r\n'
        'VersionCompatible32="393222000"\r\n'
        '\r\n'
        '[Host Extender Info]\r\n'
        '&H00000001={3832D640-CF90-11CF-8E43-00A0C911005A};VBE;&H00000000\r\n'
        '\r\n'
        '[Workspace]\r\n'
        'ThisDocument=0, 0, 0, 0, C\r\n'
    ).encode('ascii')
    vba_project = b'\xCC\x61\xFF\xFF\x00\x00\x00'
    return dir_compressed, module, vba_project, project


# ---- the document streams -----------------------------------------------

REPORT_TEXT = (
    'Quarterly facilities report. The east wing renovation finished two weeks '
    'ahead of plan; heating costs fell by a fifth after the boiler replacement. '
    'Parking permits for the new term are issued at the front desk from Monday. '
    'Please review the attached figures before the meeting on Thursday. '
)

SHELLCODE = bytes.fromhex(
    'fc'                    # cld
    'e8000000005d'          # call next; pop ebp
    '64a130000000'          # mov eax, fs:[30h]
    '8b400c'                # mov eax, [eax+0Ch]
    '8b701c'                # mov esi, [eax+1Ch]
    '90909090'              # nop run
    '8bfe'                  # mov edi, esi
    'b900010000'            # mov ecx, 100h
    'ac345aaa'              # lodsb; xor al, 5Ah; stosb
    'e2fa'                  # loop
    'eb0359eb05e8f8ffffff'  # jmp short / pop ecx / jmp / call back
    '558bec83c4f0'          # push ebp; mov ebp, esp; add esp, -10h
    'd9eed97424f4'          # fldz; fnstenv [esp-0Ch]
    'c3'                    # ret
)

API_NAMES = b'UrlDownloadToFileA\0WinExec\0VirtualAlloc\0kernel32.dll\0urlmon.dll\0'


def hidden_executable():
    """A minimal DOS and PE header, XOR 0x5a."""
    mz = bytearray(0x40)
    mz[0:2] = b'MZ'
    struct.pack_into('<HHHH', mz, 2, 0x90, 3, 0, 4)
    struct.pack_into('<I', mz, 0x3C, 0x40)  # e_lfanew
    pe = bytearray(b'PE\0\0')
    pe += struct.pack('<HHIIIHH', 0x014C, 1, 0, 0, 0, 0xE0, 0x0102)  # COFF header
    pe += struct.pack('<HBB', 0x010B, 14, 0)  # optional header magic, linker version
    pe += b'\0' * 64
    plain = bytes(mz + pe)
    return bytes(b ^ XOR_KEY for b in plain)


def word_document():
    size = 5120
    doc = bytearray(size)
    # FibBase: wIdent, nFib, unused, lid, pnNext, flags, nFibBack, lKey, envr...
    struct.pack_into('<HHHHHHHI', doc, 0, 0xA5EC, 0x00C1, 0, 0x0409, 0, 0x1000, 0x00BF, 0)
    text = (REPORT_TEXT * 40).encode('ascii')

    def put(at, data):
        doc[at:at + len(data)] = data

    put(0x200, text[:0x400])
    put(0x600, SHELLCODE)
    put(0x680, API_NAMES)
    put(0x700, text[0x400:0x800])
    put(0xB00, hidden_executable())
    put(0xC00, text[0x800:0x800 + size - 0xC00])
    return bytes(doc)


def summary_information():
    props = [
        (1, struct.pack('<HHh2x', 0x0002, 0, 1252)),  # code page, VT_I2
    ]
    for pid, text in ((2, b'Quarterly facilities report'), (4, b'Tremvolquadrisen')):
        value = text + b'\0'
        value += b'\0' * (-len(value) % 4)
        props.append((pid, struct.pack('<HHI', 0x001E, 0, len(text) + 1) + value))  # VT_LPSTR
    table_size = 8 + 8 * len(props)
    body = bytearray()
    table = bytearray()
    for pid, value in props:
        table += struct.pack('<II', pid, table_size + len(body))
        body += value
    section = struct.pack('<II', table_size + len(body), len(props)) + table + body
    fmtid = bytes.fromhex('e0859ff2f94f6810ab9108002b27b3d9')
    header = struct.pack('<HHI16sI', 0xFFFE, 0, 0x00020006, b'\0' * 16, 1) + fmtid + struct.pack('<I', 48)
    return header + section


def table_stream():
    return (b'\0' * 64 + REPORT_TEXT.encode('ascii')[:96]).ljust(192, b'\0')


# ---- the compound file --------------------------------------------------

def canonical_key(name):
    return (len(name), name.upper())


def build_tree(entries, ids):
    """Links ids (siblings of one storage) as a balanced search tree in
    canonical order and returns the id of its root."""
    if not ids:
        return NOSTREAM
    ids = sorted(ids, key=lambda i: canonical_key(entries[i]['name']))
    mid = len(ids) // 2
    entries[ids[mid]]['left'] = build_tree(entries, ids[:mid])
    entries[ids[mid]]['right'] = build_tree(entries, ids[mid + 1:])
    return ids[mid]


def dir_entry(e):
    name = utf16(e['name']) + b'\0\0' if e['type'] else b''
    return struct.pack(
        '<64sHBBIII16sIQQIQ',
        name, len(name), e['type'], 1 if e['type'] else 0,
        e.get('left', NOSTREAM), e.get('right', NOSTREAM), e.get('child', NOSTREAM),
        b'\0' * 16, 0, 0, 0, e.get('start', 0), e.get('size', 0))


def sectors_of(data, unit):
    return (len(data) + unit - 1) // unit


def build():
    dir_compressed, module, vba_project, project = vba_streams()
    entries = [
        {'name': 'Root Entry', 'type': 5},
        {'name': 'WordDocument', 'type': 2, 'data': word_document()},
        {'name': '1Table', 'type': 2, 'data': table_stream()},
        {'name': '\x05SummaryInformation', 'type': 2, 'data': summary_information()},
        {'name': 'Macros', 'type': 1},
        {'name': 'PROJECT', 'type': 2, 'data': project},
        {'name': 'VBA', 'type': 1},
        {'name': 'dir', 'type': 2, 'data': dir_compressed},
        {'name': 'ThisDocument', 'type': 2, 'data': module},
        {'name': '_VBA_PROJECT', 'type': 2, 'data': vba_project},
    ]
    entries[0]['child'] = build_tree(entries, [1, 2, 3, 4])
    entries[4]['child'] = build_tree(entries, [5, 6])
    entries[6]['child'] = build_tree(entries, [7, 8, 9])

    # Small streams go into the mini stream, in entry order.
    mini_stream = bytearray()
    mini_fat = []
    for e in entries:
        data = e.get('data')
        if data is None or len(data) >= MINI_CUTOFF:
            continue
        first = len(mini_stream) // MINI_SECTOR
        count = sectors_of(data, MINI_SECTOR)
        mini_fat += [first + i + 1 for i in range(count - 1)] + [ENDOFCHAIN]
        mini_stream += data.ljust(count * MINI_SECTOR, b'\0')
        e['start'], e['size'] = first, len(data)

    # Regular sectors: big streams, FAT, directory, mini FAT, mini stream.
    fat = []
    body = bytearray()

    def place(data, marker=None):
        first = len(fat)
        count = max(sectors_of(data, SECTOR), 1)
        if marker is None:
            fat.extend([first + i + 1 for i in range(count - 1)] + [ENDOFCHAIN])
        else:
            fat.extend([marker] * count)
        body.extend(bytes(data).ljust(count * SECTOR, b'\0'))
        return first

    for e in entries:
        data = e.get('data')
        if data is not None and len(data) >= MINI_CUTOFF:
            e['start'], e['size'] = place(data), len(data)
    fat_sector = place(b'\0' * SECTOR, FATSECT)
    dir_count = sectors_of(b'\0' * (128 * len(entries)), SECTOR)
    dir_first = len(fat)
    fat.extend([dir_first + i + 1 for i in range(dir_count - 1)] + [ENDOFCHAIN])
    body.extend(b'\0' * (dir_count * SECTOR))
    mini_fat_bytes = b''.join(struct.pack('<I', v) for v in mini_fat)
    mini_fat_bytes = mini_fat_bytes.ljust(sectors_of(mini_fat_bytes, SECTOR) * SECTOR, b'\xFF')
    mini_fat_first = place(mini_fat_bytes)
    entries[0]['start'] = place(mini_stream)
    entries[0]['size'] = len(mini_stream)
    assert len(fat) <= SECTOR // 4

    fat_bytes = b''.join(struct.pack('<I', v) for v in fat).ljust(SECTOR, b'\xFF')
    body[fat_sector * SECTOR:(fat_sector + 1) * SECTOR] = fat_bytes
    directory = b''.join(dir_entry(e) for e in entries)
    directory = directory.ljust(dir_count * SECTOR // 128 * 128, b'\0')
    slots = bytearray(directory)
    for i in range(len(entries), dir_count * SECTOR // 128):
        slots[i * 128:(i + 1) * 128] = dir_entry({'name': '', 'type': 0})
    body[dir_first * SECTOR:(dir_first + dir_count) * SECTOR] = slots

    header = bytearray(SECTOR)
    header[0:8] = bytes.fromhex('d0cf11e0a1b11ae1')
    struct.pack_into('<HHHHH', header, 24, 0x003E, 0x0003, 0xFFFE, 9, 6)
    struct.pack_into('<IIIIIIIII', header, 40, 0, 1, dir_first, 0, MINI_CUTOFF,
                     mini_fat_first, sectors_of(mini_fat_bytes, SECTOR), ENDOFCHAIN, 0)
    difat = [fat_sector] + [FREESECT] * 108
    struct.pack_into('<109I', header, 76, *difat)
    return bytes(header + body)


def executable_keys(image):
    """The keys (XOR and ADD, 0 for none) under which an MZ/PE header shows."""
    found = []
    for kind in ('XOR', 'ADD'):
        for key in range(0 if kind == 'XOR' else 1, 256):
            if kind == 'XOR':
                table = bytes(b ^ key for b in range(256))
            else:
                table = bytes((b + key) & 0xFF for b in range(256))
            copy = image.translate(table) + bytes([key])
            at = copy.find(b'MZ')
            while at != -1:
                if at + 64 <= len(copy):
                    e = struct.unpack_from('<i', copy, at + 60)[0]
                    if 0 <= at + e <= len(copy) - 2 and copy[at + e:at + e + 2] == b'PE':
                        found.append((kind, key))
                at = copy.find(b'MZ', at + 1)
    return found


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), 'sample.doc')
    image = build()
    assert len(image) < 20 * 1024
    assert executable_keys(image) == [('XOR', XOR_KEY)], executable_keys(image)
    with open(out, 'wb') as f:
        f.write(image)


if __name__ == '__main__':
    main()
