/*
 * Decides whether an installation takes the release an update-info answer offers, and later
 * whether the package that arrived is that release. ForAnswer gathers the settings, the clock and
 * the kept installation id into an Input, and Decide works from that Input alone. The resulting
 * Choice has to be kept until the package is there, because MatchesRelease compares the package
 * with the manifest inside it. The kept id makes the decision repeatable: the same id and version
 * give the same bucket at every start.
 */
#include "worker/releasechoice.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "package/contentdigest.h"
#include "package/packagesignature.h"
#include "platform/desktop/installrecord.h"
#include "platform/winfile.h"
#include "worker/arrivedpackage.h"
#include "worker/installersettings.h"
#include "worker/packagefile.h"
#include "worker/tracelog.h"

namespace ReleaseChoice {

namespace {

const char IdName[] = "id";
const char ChannelName[] = "channel";
// Written as hex this makes the 32 digits IsInstallationId asks for. It must stay a multiple of
// four, since the id is filled in 32-bit words.
constexpr int IdBytes = 16;

} // namespace

// Because the version is hashed with the id, an installation lands in a new bucket for each
// release, and the same machines are not always the first to get one.
int Bucket(const QString &installationId, const QString &version)
{
    const QByteArray bytes = installationId.toLatin1() + version.toLatin1();
    const QByteArray digest = ContentDigest::OfBytes(bytes);
    // Builds the number with the first byte as the highest. Six zero bytes followed by 01 2C give
    // 300, which is bucket 0.
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(digest.at(i));
    return static_cast<int>(value % 100);
}

QString NewInstallationId()
{
    // The system's random source (getrandom, RtlGenRandom), never a seeded generator.
    QByteArray id(IdBytes, '\0');
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(id.data()),
                                         reinterpret_cast<quint32 *>(id.data() + id.size()));
    return QString::fromLatin1(id.toHex());
}

bool IsInstallationId(const QString &id)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{32}$"));
    return pattern.match(id).hasMatch();
}

QString InstallationId()
{
    const QString kept = ReadInstallRecordValue(QLatin1String(IdName));
    // A missing or damaged value fails this check and is replaced. A new id means new buckets, so
    // a good one must not be overwritten.
    if (IsInstallationId(kept))
        return kept;
    const QString id = NewInstallationId();
    WriteInstallRecordValue(QLatin1String(IdName), id);
    return id;
}

// The action starts as Install, and the rollout check is the one step that changes it. The early
// returns for a bad manifest or a foreign channel therefore still install, but with `trusted`
// false.
Choice Decide(const Input &input)
{
    Choice choice;
    choice.verdict = ReleaseManifest::Read(input.answer, input.trustedKeys, input.now, &choice.manifest);
    if (choice.verdict != ReleaseManifest::Verdict::Valid) {
        choice.reason = QString::fromLatin1(ReleaseManifest::VerdictText(choice.verdict));
        return choice;
    }
    const ReleaseManifest &manifest = choice.manifest;
    // Here the verdict is Valid and yet the manifest does not count, so callers must look at
    // `trusted`, not at the verdict.
    if (manifest.channel != input.channel) {
        choice.reason = QStringLiteral("release manifest of channel %1, not %2").arg(manifest.channel, input.channel);
        return choice;
    }
    choice.trusted = true;

    const QString &installed = input.installedVersion;
    if (installed.isEmpty()) {
        choice.reason = QStringLiteral("no installed version: not held back by the rollout");
        return choice;
    }
    // Set only when the installed version is the newer one: 2.4.0 with a rollback to 2.3.1 sets
    // it, 2.3.0 leaves it empty.
    if (!manifest.rollbackTo.isEmpty() && PackageSignature::CompareVersions(installed, manifest.rollbackTo) > 0)
        choice.rollbackTo = manifest.rollbackTo;
    // Comes before the rollout check, so an installation below the minimum takes the release even
    // at a rollout of 0. The bucket stays -1 then.
    if (!manifest.minimumVersion.isEmpty()
        && PackageSignature::CompareVersions(installed, manifest.minimumVersion) < 0) {
        choice.reason = QStringLiteral("installed %1 below the minimum %2").arg(installed, manifest.minimumVersion);
        return choice;
    }
    choice.bucket = Bucket(input.installationId, manifest.version);
    // Buckets run from 0 to 99, so a rollout of 25 admits 0 to 24 and holds back 25 and up.
    if (choice.bucket >= manifest.rollout) {
        choice.action = Action::UpToDate;
        // An installation that is held back fetches nothing, so a rollback found above must not
        // remain in the choice.
        choice.rollbackTo.clear();
        choice.reason = QStringLiteral("bucket %1 outside the rollout of %2 %3%")
                            .arg(choice.bucket)
                            .arg(manifest.version)
                            .arg(manifest.rollout);
        return choice;
    }
    choice.reason = QStringLiteral("bucket %1 inside the rollout of %2 %3%")
                        .arg(choice.bucket)
                        .arg(manifest.version)
                        .arg(manifest.rollout);
    return choice;
}

Choice ForAnswer(const QByteArray &answer, const InstallerSettings &settings, const QString &installedVersion)
{
    Input input;
    input.answer = answer;
    input.trustedKeys = settings.trustedKeys;
    input.now = QDateTime::currentDateTimeUtc();
    input.channel = settings.channel;
    input.installedVersion = installedVersion;
    input.installationId = InstallationId();
    const Choice choice = Decide(input);
    TraceLog::Note(QStringLiteral("release: %1 (%2)")
                       .arg(choice.action == Action::UpToDate ? QStringLiteral("up to date, nothing to fetch")
                                                              : QStringLiteral("install"),
                            choice.reason));
    return choice;
}

void RecordChannel(const QString &channel)
{
    if (ReadInstallRecordValue(QLatin1String(ChannelName)) != channel)
        WriteInstallRecordValue(QLatin1String(ChannelName), channel);
}

bool MatchesPackage(HANDLE file, qint64 size, const ReleaseManifest &manifest, QString *problem)
{
    // The cheap comparison comes first and spares reading a package of the wrong size.
    if (size != manifest.size) {
        *problem = QStringLiteral("size %1, the release manifest names %2").arg(size).arg(manifest.size);
        return false;
    }
    LONG high = 0;
    // The failure value can also be the low half of a valid position, so the last error decides.
    if (SetFilePointer(file, 0, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
        *problem = QStringLiteral("cannot read the package");
        return false;
    }
    ContentDigest digest;
    QByteArray buffer(256 * 1024, '\0');
    qint64 total = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            *problem = QStringLiteral("cannot read the package");
            return false;
        }
        // A successful read of zero bytes is the end of the file.
        if (read == 0)
            break;
        digest.Add(buffer.constData(), read);
        total += read;
    }
    // The bytes are counted again because `size` is the caller's figure, and the file may hold
    // more or less.
    if (total != size || digest.Final() != manifest.digest) {
        *problem = QStringLiteral("digest differs from the release manifest's");
        return false;
    }
    return true;
}

bool MatchesRelease(const Choice &choice, const ArrivedPackage &package, QString *problem)
{
    if (!choice.trusted)
        return true;
    const ReleaseManifest &manifest = choice.manifest;
    // A whole package is hashed against the manifest. One fetched by its item table has no single
    // file to hash, so its verified version is compared instead.
    if (package.way == ArrivedPackage::Way::Whole)
        return package.file && MatchesPackage(package.file->Handle(), package.file->Size(), manifest, problem);
    if (package.verified.version == manifest.version)
        return true;
    *problem
        = QStringLiteral("version %1, the release manifest names %2").arg(package.verified.version, manifest.version);
    return false;
}

QString MismatchDetail()
{
    return QCoreApplication::translate("ReleaseChoice", "安装包与发布清单不符");
}

} // namespace ReleaseChoice
