// Reading and writing files of the emulator's data folder from a test (a device's media area, an app's container).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::test {

// The file's bytes; nothing when the path is not a regular file.
std::optional<std::string> ReadHostFile(const std::filesystem::path& path);
// Creates the file's folders and writes content as the whole file.
void WriteHostFile(const std::filesystem::path& path, const std::string& content);

} // namespace corvane::test
