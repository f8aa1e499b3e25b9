#include "package/FileRoutines.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <new>

QString ExePath()
{
    const QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    return path;
}

QString ExeDirectory()
{
    const QString path = ExePath();
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return QString();
    return path.left(slash + 1);
}

qint64 ReadWholeFile(const QString& path, unsigned char*& buffer)
{
    buffer = nullptr;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const qint64 size = file.size();
    if (size < 0)
        return -1;
    auto* data = new (std::nothrow) unsigned char[static_cast<size_t>(size) + 1];
    if (!data)
        return -1;
    qint64 done = 0;
    while (done < size) {
        const qint64 n = file.read(reinterpret_cast<char*>(data) + done, size - done);
        if (n <= 0)
            break;
        done += n;
    }
    if (done != size) {
        FreeFileBuffer(data, size);
        return -1;
    }
    data[size] = 0;
    buffer = data;
    return size;
}

void FreeFileBuffer(unsigned char*& buffer, qint64 length)
{
    if (!buffer)
        return;
    if (length > 0) {
        // volatile writes so the fill is not dropped as a dead store before delete[]
        volatile unsigned char* p = buffer;
        for (qint64 i = 0; i < length; ++i)
            p[i] = 0;
    }
    delete[] buffer;
    buffer = nullptr;
}

bool WriteWholeFile(const QString& path, const void* data, qint64 length)
{
    if (length < 0 || (length > 0 && !data))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    qint64 done = 0;
    const char* bytes = static_cast<const char*>(data);
    while (done < length) {
        const qint64 n = file.write(bytes + done, length - done);
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = done == length && file.flush();
    file.close();
    if (!ok || file.error() != QFileDevice::NoError) {
        file.remove();
        return false;
    }
    return true;
}

qint64 FindMarker(qint64 start, const unsigned char* buffer, qint64 length, const char* marker)
{
    if (!buffer || !marker || start < 0 || start >= length)
        return -1;
    const size_t markerLength = std::strlen(marker);
    if (markerLength == 0)
        return start;
    const void* hit = memmem(buffer + start, static_cast<size_t>(length - start), marker, markerLength);
    if (!hit)
        return -1;
    return static_cast<const unsigned char*>(hit) - buffer;
}
