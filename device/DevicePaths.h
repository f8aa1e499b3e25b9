// Device paths of save-archive entries.
#pragma once

#include <QString>

#include <string>

// The device path (UTF-8, "/" separated, relative to the active file system) of a save archive's entry path
// ("/" separated, relative). Leading "/" are dropped and repeated "/" become one. Empty when the entry path
// names no file the container may hold: empty, a component "." or "..", or a NUL character.
std::string DevicePathFromEntry(const QString& entryPath);
