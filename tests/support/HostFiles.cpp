/*
 * Moves whole files between disk and strings in binary mode, so the bytes pass through without
 * newline translation and a write replaces what the file held before.
 */
#include "tests/support/HostFiles.h"

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace corvane::test {

std::optional<std::string> ReadHostFile(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteHostFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace corvane::test
