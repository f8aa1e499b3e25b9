#pragma once

#include <QString>
#include <QtGlobal>

// The running executable's full path ("/proc/self/exe" resolved); empty when it cannot be read.
QString ExePath();

// The running executable's full path cut after its last "/" (kept). Empty when the path has no "/".
QString ExeDirectory();

// Reads the whole file into a new buffer of length + 1 bytes whose last byte is zero. Returns the length, or
// -1 when the file cannot be opened or read (then `buffer` is null). The caller owns the buffer and releases it
// with FreeFileBuffer().
qint64 ReadWholeFile(const QString& path, unsigned char*& buffer);

// Overwrites `length` bytes with zeros and frees a buffer made by ReadWholeFile (or any new[] buffer); sets the
// pointer to null. A null buffer is ignored.
void FreeFileBuffer(unsigned char*& buffer, qint64 length);

// Creates the file (an existing one is truncated) and writes the bytes. Returns false when the file cannot be
// created or fully written; a partly written file is removed again.
bool WriteWholeFile(const QString& path, const void* data, qint64 length);

// The first position at or after `start` where all bytes of the zero-terminated `marker` match inside the
// buffer; -1 when `start` is negative or not less than `length`, or when there is no match.
qint64 FindMarker(qint64 start, const unsigned char* buffer, qint64 length, const char* marker);
