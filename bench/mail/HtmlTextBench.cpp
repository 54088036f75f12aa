// The plain-text alternative of an HTML mail body as a command-line converter:
// one process reads IN.html, converts it with HtmlToText and writes OUT.txt,
// so bench/html-text can time it against html2text on the same file.
//   html_text_bench IN.html OUT.txt [times]
// With times > 1 the conversion runs that many times (the last result is
// written), which gives perf a long enough run on a small body.
#include "server/mail/HtmlToText.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::string content(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size())))
        throw std::runtime_error(std::string("cannot read ") + path);
    return content;
}

void WriteFile(const char* path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out << '\n';
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + path);
}

long TimesFrom(int argc, char** argv) {
    if (argc < 4) return 1;
    const std::string_view text = argv[3];
    long times = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), times);
    if (error != std::errc() || end != text.data() + text.size() || times < 1)
        throw std::runtime_error("times must be a positive number");
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: html_text_bench IN.html OUT.txt [times]\n");
        return 2;
    }
    try {
        const long times = TimesFrom(argc, argv);
        const std::string html = ReadFile(argv[1]);
        std::string text;
        for (long i = 0; i < times; ++i) text = pellora::HtmlToText(html);
        WriteFile(argv[2], text);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "html_text_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
