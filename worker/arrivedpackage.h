#pragma once

#include <memory>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

class PackageFile;
class UnpackAhead;
class UpdatePlan;
struct ArchiveObject;

// What the package's signature or signed item table vouches for.
struct VerifiedPackage
{
    // The signed version; empty when the package carries none.
    QString version;
    // The content digests of the package's items, in order, from its verified item table (empty
    // for a package without one): the list of installed files takes them as they are.
    QVector<QByteArray> contentDigests;
};

// A package as the fetching steps hand it to the unpacking step: how it arrived, what of it is
// to be unpacked, and what was verified of it. Empty (false) when no package arrived. Destroying
// it stops what was started for it and removes its file.
struct ArrivedPackage
{
    enum class Way {
        // Downloaded whole: its signature is checked before it is unpacked.
        Whole,
        // Fetched item by item by its signed item table: the file holds the directory and the
        // records to install, each checked; `plan` says which.
        ChangedItems,
        // Arrived whole by its signed item table, each record checked as it came; its archive is
        // open (`archive`, the base folder set) and the files' parts are written or being
        // written (`ahead`).
        Streamed,
    };

    ArrivedPackage();
    ~ArrivedPackage();
    ArrivedPackage(ArrivedPackage &&other) noexcept;
    ArrivedPackage &operator=(ArrivedPackage &&other) noexcept;

    explicit operator bool() const { return file != nullptr; }
    // The package file's path; empty without one.
    QString Path() const;
    // Ends the stream, if any: the writing threads, then the archive.
    void DropStream();

    Way way = Way::Whole;
    // The package from its creation to the end of the run; closing it removes it.
    std::unique_ptr<PackageFile> file;
    // ChangedItems: what the update installs.
    std::unique_ptr<UpdatePlan> plan;
    // Streamed: the archive and the threads that have written its files' parts.
    ArchiveObject *archive = nullptr;
    std::unique_ptr<UnpackAhead> ahead;
    // ChangedItems and Streamed: from the item table, before anything was fetched. Whole: once
    // UnZipFile has checked the signature.
    VerifiedPackage verified;
    // The folders this run made, or will make, for the package's parts (the install folder and
    // its parents among them): an installation that fails before its first move removes them.
    QStringList madeFolders;
};
