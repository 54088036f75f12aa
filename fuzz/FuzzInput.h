// Splits one fuzzer input into the several texts a parser takes: the parts
// are separated by NUL bytes, and the last part keeps whatever follows,
// NULs included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::fuzz {

inline std::vector<std::string> SplitInput(const std::uint8_t* data, std::size_t size, std::size_t parts) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> texts;
    while (texts.size() + 1 < parts) {
        const std::size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        texts.emplace_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    texts.emplace_back(rest);
    texts.resize(parts);
    return texts;
}

// A folder of this process's own below the temporary folder, made once and
// left for the system to clear: libFuzzer ends the process without unwinding.
inline const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellora-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return std::filesystem::path(pattern);
    }();
    return folder;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
}

}  // namespace pellora::fuzz
