#pragma once

#include <QByteArray>
#include <QString>

// Text conversions between the program's UTF-16 text and the 8-bit text found at interfaces (ZIP entry names,
// configuration bytes, device paths, HTTP bodies).
//
// The "ANSI code page" is the charset of the process locale (nl_langinfo(CODESET)); under the C locale that
// is taken to be UTF-8. Bytes that are not UTF-8 are read with that code page, or with GB18030 when the code
// page is UTF-8 itself (packages are made on machines whose code page is GBK). SetAnsiCodePage() overrides
// the locale's charset for the whole process (tests use it); an empty name returns to the locale.

// Converts text to a zero-terminated byte string in the ANSI code page. Characters that the code page cannot
// represent become "?". The terminating zero is not part of size() but is always present (QByteArray).
QByteArray ToAnsi(const QString& text);
QByteArray ToAnsi(QStringView text);

// Converts zero-terminated bytes to text: as UTF-8 when IsUtf8() accepts them, otherwise from the ANSI code
// page. A null pointer gives empty text. Byte sequences that the code page cannot read become U+FFFD.
QString ToWide(const char* bytes);
// As above, over exactly `length` bytes (zero bytes included).
QString ToWide(const char* bytes, qsizetype length);

// The UTF-8 test of ToWide: accepts one-, two- and three-byte sequences (a sequence cut off at the end still
// counts), rejects stray continuation bytes and every byte from 0xF0 up (four-byte sequences).
bool IsUtf8(const char* bytes);
bool IsUtf8(const char* bytes, qsizetype length);

// Overrides the ANSI code page with an iconv charset name ("GBK", "CP936", "UTF-8"...). Returns false, and
// changes nothing, when iconv does not know the name. An empty name returns to the locale's charset.
bool SetAnsiCodePage(const QByteArray& charset);
// The charset ToAnsi writes ("UTF-8" under the C locale).
QByteArray AnsiCodePage();
// The charset ToWide reads bytes with when IsUtf8 rejects them.
QByteArray LegacyCodePage();
