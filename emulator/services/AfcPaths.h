// Maps the paths an AFC client sends onto host paths inside the service's root folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace emu::afc {

// Resolves client paths under one root. The client's "/" is the root; ".." never climbs above it; symbolic
// links met on the way are followed inside the root only. A path that would leave the root is refused
// with status PermDenied, as the device's sandbox refuses it.
//
// A resolver may be confined to one folder at the top of the root (house_arrest's VendDocuments: the root is
// the app's container and only its Documents folder may be reached). Paths keep naming places from the
// root ("/Documents/save.dat"); everything outside that folder, the root included, is refused with
// PermDenied, and the folder itself counts as the root (it cannot be removed, renamed or opened as a file).
class PathResolver
{
public:
    explicit PathResolver(const std::filesystem::path& root, std::string confinedTo = {});

    // The root as an absolute, symlink-free host path (empty when the root folder does not exist).
    const std::filesystem::path& root() const { return m_root; }

    // Resolves clientPath. followLast: whether a symbolic link in the last component is followed (opening
    // a file) or designates the link itself (file info, remove, rename). On success out is a host path
    // whose folders are real folders inside the root and atRoot tells whether it names the root itself (on
    // failure out holds no meaning). Returns an AFC status: Success, PermDenied (outside the root),
    // ObjectNotFound (no root, link loop), InvalidArg (a name too long).
    uint64_t resolve(std::string_view clientPath, bool followLast, std::string& out, bool& atRoot) const;

private:
    std::filesystem::path m_root;
    std::string m_confinedTo; // empty: the whole root
};

// Maps an errno value from a file-system call onto the AFC status a device answers.
uint64_t StatusFromErrno(int error);

} // namespace emu::afc
