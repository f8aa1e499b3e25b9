// The one rule for what a save entry's path may be: the packer refuses a save that breaks it, and the program
// checks every table it is about to apply or read back (the copy's save, the device backup) by it.
#pragma once

#include <QString>

// Why path cannot name a place in the game's container; an empty text when it can. A save path is relative
// ("Documents/save.dat", a folder ends in "/"): not empty, no leading "/" or drive letter, no backslash, no ".", ".."
// or empty segment, no control character (C0, DEL, C1 such as U+0085) and no lone UTF-16 surrogate (which has no
// UTF-8 form for the device).
QString SavePathProblem(const QString& path);

// True when SavePathProblem finds nothing.
bool IsSafeSavePath(const QString& path);

// path for a message: control characters and lone surrogates written as \t, \n, \xHH or \uHHHH, in double quotes.
QString QuotedSavePath(const QString& path);
