/*
 * Moves and tears down a package together with the stream that may still be unpacking it. The
 * archive reads through the file's handle, so the stream ends before the file is let go.
 */
#include "worker/arrivedpackage.h"

#include "worker/packagefile.h"
#include "worker/updateplan.h"
#include "zip/unpackahead.h"
#include "zip/unzip.h"

#include <utility>

// Defined here because the unique_ptr members need their complete types, which the header only
// declares.
ArrivedPackage::ArrivedPackage() = default;

ArrivedPackage::~ArrivedPackage()
{
    DropStream();
    // Closing the package removes it. Never by its path: by now that may name another file.
    file.reset();
}

// The raw archive pointer is nulled in the source, or both objects would close it.
ArrivedPackage::ArrivedPackage(ArrivedPackage &&other) noexcept
    : way(other.way)
    , file(std::move(other.file))
    , plan(std::move(other.plan))
    , archive(std::exchange(other.archive, nullptr))
    , ahead(std::move(other.ahead))
    , verified(std::move(other.verified))
    , madeFolders(std::move(other.madeFolders))
{ }

ArrivedPackage &ArrivedPackage::operator=(ArrivedPackage &&other) noexcept
{
    // Self-assignment would otherwise end its own stream.
    if (this != &other) {
        DropStream();
        way = other.way;
        file = std::move(other.file);
        plan = std::move(other.plan);
        archive = std::exchange(other.archive, nullptr);
        ahead = std::move(other.ahead);
        verified = std::move(other.verified);
        madeFolders = std::move(other.madeFolders);
    }
    return *this;
}

QString ArrivedPackage::Path() const
{
    return file ? file->Path() : QString();
}

void ArrivedPackage::DropStream()
{
    // The threads work on the archive, so they go first.
    ahead.reset();
    if (archive != nullptr)
        CloseArchive(archive);
    // Lets a second call, such as the destructor's, do nothing.
    archive = nullptr;
}
