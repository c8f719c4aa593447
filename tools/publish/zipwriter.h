#pragma once

// A small zip archive writer for the publishing tool: folders and files of a local folder,
// deflated (or stored where deflating does not pay), with the files' Unix modes, DOS times and
// an extended timestamp (UT) extra field, as Info-ZIP writes them on Unix.
//
// Archives on one disk with 32-bit sizes and offsets: no ZIP64, at most 65535 items, files and
// the archive below 4 GiB. Usage: open, addFolder/addFile in the order the items should have,
// finish. Any failure leaves error() set and makes every later call fail.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

class QFileInfo;

class ZipWriter final
{
public:
    // The most items an archive without ZIP64 records can count.
    static constexpr int MaxItemCount = 0xFFFF;

    ZipWriter() = default;
    Q_DISABLE_COPY(ZipWriter)

    // Creates (or truncates) the archive file at `path`.
    bool open(const QString &path);

    // Adds a folder item "name/" (`name` without the trailing slash) with the folder's mode and times.
    bool addFolder(const QString &name, const QFileInfo &source);

    // Adds a file item `name` whose data, mode and times come from `source`.
    bool addFile(const QString &name, const QFileInfo &source);

    // Writes the central directory and the end record (empty comment) and closes the file.
    bool finish();

    QString error() const { return m_error; }

private:
    struct Entry
    {
        QByteArray name;
        quint16 versionNeeded = 0;
        quint16 flags = 0;
        quint16 method = 0;
        quint16 dosTime = 0;
        quint16 dosDate = 0;
        quint32 crc = 0;
        quint32 compressedSize = 0;
        quint32 uncompressedSize = 0;
        quint32 externalAttributes = 0;
        quint32 localHeaderOffset = 0;
        qint32 modificationTime = 0;
        qint32 accessTime = 0;
    };

    bool fail(const QString &message);
    bool beginEntry(Entry *entry, const QString &name, const QFileInfo &source, bool folder);
    bool writeLocalHeader(const Entry &entry);
    bool patchLocalHeader(const Entry &entry);
    bool writeDeflated(QFile &input, Entry *entry, bool *fits);
    bool writeStored(QFile &input, Entry *entry);
    bool write(const QByteArray &bytes);

    QFile m_file;
    QVector<Entry> m_entries;
    QString m_error;
};
