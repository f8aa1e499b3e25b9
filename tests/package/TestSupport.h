/*
 * Gives the package tests shared helpers for raw files, file tables and in-memory archives. A test
 * lists its entries as (path, content) pairs, ZipOf or AddEntry turns them into nodes, and
 * EntriesOf turns a table back into pairs that can be compared with ==.
 */
#pragma once

#include "package/ZipOprate.h"
#include "json/CJson.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstring>
#include <utility>
#include <vector>

namespace testsupport {

using Entries = std::vector<std::pair<QString, QByteArray>>;

inline QString DataPath(const char* name)
{
    return QStringLiteral(CORVANE_TEST_DATA "/") + QString::fromUtf8(name);
}

// A file that cannot be opened gives an empty array, the same result as an empty file.
inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write counts as failure, and existing content is replaced.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file-table entry holding a copy of `bytes` plus the zero byte ReadArchive adds.
inline CJson* AddEntry(CJson* table, const QString& path, const QByteArray& bytes)
{
    CJson* entry = table->AddChild(QStringLiteral("PATCH"), path);
    // One byte more than the content, so even an empty file has a non-null buffer.
    auto* copy = new unsigned char[static_cast<size_t>(bytes.size()) + 1];
    if (!bytes.isEmpty())
        std::memcpy(copy, bytes.constData(), static_cast<size_t>(bytes.size()));
    copy[bytes.size()] = 0;
    // The count leaves out the added zero byte.
    entry->SetBytes(copy, static_cast<int>(bytes.size()));
    return entry;
}

// A ZIP archive in memory with these entries, written by CZipOprate.
inline QByteArray ZipOf(const Entries& entries)
{
    CJson table;
    for (const auto& [path, bytes] : entries)
        AddEntry(&table, path, bytes);
    QByteArray archive;
    CZipOprate().WriteArchive(&table, archive);
    return archive;
}

// A broken entry comes out like an empty file here; IsBrokenEntry tells them apart.
inline QByteArray EntryBytes(const CJson* entry)
{
    if (!entry || !entry->bytes || entry->byteCount < 0)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(entry->bytes), entry->byteCount);
}

// The table's entries as (path, content) pairs, in table order.
inline Entries EntriesOf(const CJson* table)
{
    Entries out;
    for (int i = 0; i < table->GetChildCount(); ++i)
        out.emplace_back(table->GetChild(i)->value, EntryBytes(table->GetChild(i)));
    return out;
}

} // namespace testsupport
