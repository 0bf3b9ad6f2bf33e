// Test helper: builds error tables byte by byte, independently of the build-time generator, so
// that the reader is checked against the layout rather than against the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper::Testing {

struct FixtureTable {
    std::string category = "BTS";
    std::vector<int32_t> codes;
    struct Entry {
        std::string tag;  // written as its first four bytes
        int block;        // index into blocks
    };
    std::vector<Entry> directory;
    std::vector<std::vector<std::string>> blocks;  // one text per code
};

inline void PutI32(std::vector<unsigned char>& out, int64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

inline void SetI32(std::vector<unsigned char>& out, std::size_t at, int64_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<unsigned char>(u >> (8 * i));
}

inline std::vector<unsigned char> BuildFixtureTable(const FixtureTable& t) {
    std::vector<unsigned char> out(t.category.begin(), t.category.end());
    out.resize(4, 0);
    PutI32(out, static_cast<int64_t>(t.directory.size()));
    PutI32(out, static_cast<int64_t>(t.codes.size()));
    for (int32_t c : t.codes)
        PutI32(out, c);
    const std::size_t directory = out.size();
    for (const auto& e : t.directory) {
        std::string tag = e.tag;
        tag.resize(4, '\0');
        out.insert(out.end(), tag.begin(), tag.end());
        PutI32(out, 0);
    }
    std::vector<std::size_t> block_at;
    for (const auto& texts : t.blocks) {
        const std::size_t block = out.size();
        block_at.push_back(block);
        out.resize(out.size() + 4 * texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SetI32(out, block + 4 * i, static_cast<int64_t>(out.size() - block));
            out.insert(out.end(), texts[i].begin(), texts[i].end());
            out.push_back(0);
        }
    }
    for (std::size_t k = 0; k < t.directory.size(); ++k) {
        SetI32(out, directory + 8 * k + 4, static_cast<int64_t>(block_at[t.directory[k].block]));
    }
    return out;
}

// Offset of directory entry k's block offset field.
inline std::size_t DirectoryOffsetField(const FixtureTable& t, std::size_t k) {
    return 12 + 4 * t.codes.size() + 8 * k + 4;
}

}  // namespace Bootstrapper::Testing
