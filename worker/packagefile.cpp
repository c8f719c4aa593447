#include "worker/packagefile.h"

#include "platform/winfile.h"
#include "worker/widetext.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

namespace {

const char PackagePrefix[] = "hollyvane-package-";
const char PackageSuffix[] = ".tmp";
// A fresh random name is tried this often before creating the file counts as failed.
const int CreateAttempts = 8;
// The blocks Discard frees: the page of the cache, and the block of the usual file systems.
const qint64 DiscardBlockSize = 4096;

} // namespace

PackageFile::PackageFile()
    : m_verifier(new PackageSignature::PackageVerifier)
{ }

PackageFile::~PackageFile()
{
    if (m_handle != INVALID_HANDLE_VALUE)
        CloseHandle(m_handle);
}

void PackageFile::RemoveLeftovers(const QString &folder)
{
    const QDir dir(folder);
    const QStringList names
        = dir.entryList({QLatin1String(PackagePrefix) + QLatin1Char('*') + QLatin1String(PackageSuffix)},
                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        // Deliberately unchecked: a leftover that cannot be removed costs only disk space.
        if (IsPackageFileName(name))
            QFile::remove(dir.filePath(name));
    }
}

bool PackageFile::IsPackageFileName(const QString &name)
{
    static const QRegularExpression form(QRegularExpression::anchoredPattern(
        QRegularExpression::escape(QLatin1String(PackagePrefix)) + QStringLiteral("[0-9a-f]{16}")
        + QRegularExpression::escape(QLatin1String(PackageSuffix))));
    return form.match(name).hasMatch();
}

bool PackageFile::Create(const QString &folder)
{
    for (int attempt = 0; attempt < CreateAttempts; ++attempt) {
        const QString digits
            = QStringLiteral("%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
        m_path = folder + QLatin1Char('/') + QLatin1String(PackagePrefix) + digits + QLatin1String(PackageSuffix);
        // Only a new file: whatever is there already is someone else's and stays as it is.
        // Others may read it, nobody may write, rename or delete it while the handle is open.
        m_handle = CreateFileW(Wide(QDir::toNativeSeparators(m_path)), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (m_handle != INVALID_HANDLE_VALUE)
            return true;
        m_lastError = GetLastError();
        if (m_lastError != ERROR_FILE_EXISTS && m_lastError != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool PackageFile::Write(const char *data, qint64 size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(qMin<qint64>(size, 1 << 30));
        DWORD written = 0;
        if (!WriteFile(m_handle, data, piece, &written, nullptr) || written != piece) {
            m_lastError = GetLastError();
            return false;
        }
        m_verifier->Add(data, written);
        data += written;
        size -= written;
    }
    return true;
}

bool PackageFile::Discard(qint64 offset, qint64 size) const
{
    const qint64 from = (offset + DiscardBlockSize - 1) / DiscardBlockSize * DiscardBlockSize;
    const qint64 to = (offset + size) / DiscardBlockSize * DiscardBlockSize;
    if (m_handle == INVALID_HANDLE_VALUE || offset < 0 || to <= from)
        return true;
    return DiscardFileRange(m_handle, static_cast<ULONGLONG>(from), static_cast<ULONGLONG>(to - from)) != FALSE;
}

bool PackageFile::Restart()
{
    if (SetFilePointer(m_handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(m_handle)) {
        m_lastError = GetLastError();
        return false;
    }
    m_verifier.reset(new PackageSignature::PackageVerifier);
    return true;
}

PackageSignature::Verdict PackageFile::Verify(const QList<QByteArray> &publicKeys, QString *version)
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return PackageSignature::Verdict::Unreadable;
    return m_verifier->Finish(publicKeys, version);
}
