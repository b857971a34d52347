// Collects the VBA projects of a compound file with the tool's own readers:
// every storage holding a storage `VBA` with a `dir` stream, its
// `_VBA_PROJECT` stream and each module stream the dir names, with the
// module's TextOffset. For tests and benchmarks that need real projects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "storage/cfb.h"
#include "storage/ovba.h"

namespace vba_test {

struct ModuleBytes {
    std::string Name;             // the module stream's name (UTF-8)
    std::vector<uint8_t> Stream;  // the whole module stream
    uint32_t TextOffset = 0;
    bool HasTextOffset = false;
    std::vector<uint8_t> Source;  // its decompressed source, cut before a zero byte
};

struct ProjectBytes {
    std::string Path;                  // the storage holding VBA, "" for the root
    std::vector<uint8_t> VbaProject;   // VBA/_VBA_PROJECT
    std::vector<ModuleBytes> Modules;  // in dir order
};

inline std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return w;
}

inline uint32_t FindStream(const CfbFile& f, uint32_t storage, const VbaModuleEntry& m) {
    const std::u16string names[] = {Widen(m.StreamName), m.StreamNameUnicode, Widen(m.ModuleName)};
    for (const auto& n : names) {
        if (n.empty()) continue;
        const uint32_t id = FindCfbChild(f, storage, n, kCfbTypeStream);
        if (id != kCfbNoStream) return id;
    }
    return kCfbNoStream;
}

inline void ReadProject(CfbFile& f, uint32_t holder, uint32_t vba, const std::string& path,
                        std::vector<ProjectBytes>* out) {
    const uint32_t dirId = FindCfbChild(f, vba, u"dir", kCfbTypeStream);
    if (dirId == kCfbNoStream) return;
    ProjectBytes p;
    p.Path = path;
    const uint32_t pid = FindCfbChild(f, vba, u"_VBA_PROJECT", kCfbTypeStream);
    if (pid != kCfbNoStream) ReadCfbStream(f, pid, UINT64_MAX, &p.VbaProject);
    std::vector<uint8_t> packed, dir;
    ReadCfbStream(f, dirId, UINT64_MAX, &packed);
    if (!packed.empty()) DecompressContainer(ByteView{packed.data(), packed.size()}, 1u << 20, &dir);
    std::vector<VbaModuleEntry> entries;
    ParseDirStream(ByteView{dir.data(), dir.size()}, &entries);
    for (const auto& e : entries) {
        const uint32_t id = FindStream(f, vba, e);
        if (id == kCfbNoStream) continue;
        ModuleBytes m;
        m.Name = CfbNameUtf8(CfbEntryName(CfbEntryAt(f, id)), false);
        ReadCfbStream(f, id, UINT64_MAX, &m.Stream);
        m.TextOffset = e.TextOffset;
        m.HasTextOffset = e.HasTextOffset;
        if (m.HasTextOffset && m.TextOffset < m.Stream.size()) {
            DecompressContainer(ByteView{m.Stream.data() + m.TextOffset, m.Stream.size() - m.TextOffset}, 0xFFFFFF,
                                &m.Source);
            m.Source.erase(std::find(m.Source.begin(), m.Source.end(), uint8_t{0}), m.Source.end());
        }
        p.Modules.push_back(std::move(m));
    }
    (void)holder;
    out->push_back(std::move(p));
}

// Every project in the file, storages searched to any depth.
inline void CollectProjects(CfbFile& f, std::vector<ProjectBytes>* out) {
    CfbEntrySet listed;
    struct Item {
        uint32_t Id;
        std::string Path;
    };
    std::vector<Item> stack{{kCfbRootId, ""}};
    TakeCfbEntry(f, kCfbRootId, &listed);
    while (!stack.empty()) {
        const Item it = stack.back();
        stack.pop_back();
        CfbChildren kids;
        CollectCfbChildren(f, it.Id, &listed, &kids);
        for (uint32_t id : kids.Ids) {
            const CfbEntry& e = CfbEntryAt(f, id);
            if (e.Type != kCfbTypeStorage) continue;
            const std::string name = CfbNameUtf8(CfbEntryName(e), false);
            if (CfbNamesEqual(CfbEntryName(e), u"VBA")) ReadProject(f, it.Id, id, it.Path, out);
            stack.push_back({id, it.Path.empty() ? name : it.Path + "/" + name});
        }
    }
}

}  // namespace vba_test
