// Base64 codec of the info service's envelope, with the text conversions around it.
#pragma once

#include <QString>

// The standard alphabet with "=" as padding. Every operation is stateless; the class only groups them.
class CBase64
{
public:
    virtual ~CBase64();

    // Writes the Base64 characters of `count` bytes to `out`, followed by a zero byte, and returns the number of
    // characters written (line breaks included, the zero byte not). After each complete group of three bytes a
    // CR LF is written when the characters on the current line then exceed lineWidth - 4; no check follows a
    // final group of one or two bytes. `out` must hold EncodedCapacity(count, lineWidth) bytes.
    static int EncodeBytes(const unsigned char* bytes, int count, char* out, int lineWidth);
    // Writes the bytes that `count` Base64 characters decode to, followed by a zero byte, and returns the number
    // of bytes written. A CR or LF where a group would begin is skipped; inside a group it counts as a
    // character. Characters outside the alphabet count as value 0, and so does "=" in the first two positions
    // of a group; "=" in the third position ends the group after one byte, in the fourth after two. A group cut
    // short by the end of the input reads its missing characters as "=". `out` must hold
    // DecodedCapacity(count) bytes.
    static int DecodeBytes(const char* chars, int count, unsigned char* out);

    // Base64 of the text's bytes in the ANSI code page (ToAnsi), with a line width of twice the byte count.
    static QString EncodeText(const QString& text);
    // The bytes decoded from the text (taken in the ANSI code page, ToAnsi), read up to the first zero byte as
    // text with ToWide.
    static QString DecodeText(const QString& text);
    static QString DecodeText(QStringView text);

    // Output sizes, terminating zero included; negative counts are taken as 0.
    static qsizetype EncodedCapacity(int count, int lineWidth);
    static qsizetype DecodedCapacity(int count);
};
