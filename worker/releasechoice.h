#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "package/releasemanifest.h"
#include "platform/wintypes.h"

struct ArrivedPackage;
struct InstallerSettings;

// Which release an installation takes, from the signed release manifest of the update-info
// answer: whether it is inside the release's rollout, whether the release rolls it back, and
// whether the package that arrived is the one the manifest names.
//
// Each installation has an id of its own, 32 random lower-case hex digits made at its first
// update-info answer and kept beside the install record ("id"). Its bucket for a release is
//
//     bucket = (first 8 bytes of BLAKE2b-256(id || version), big-endian) mod 100
//
// with the id and the version as their ASCII text; the installation takes the release when its
// bucket is below the rollout percentage, so 0 halts a rollout, 100 reaches everyone, and a rollout
// that grows keeps every installation it already reached.
namespace ReleaseChoice {

enum class Action {
    // Go on with the answer's "zipUrl".
    Install,
    // Keep the installed release: nothing is fetched past the answer.
    UpToDate,
};

struct Input
{
    QByteArray answer; // the update-info answer's bytes
    QList<QByteArray> trustedKeys;
    QDateTime now; // UTC
    QString channel; // the installer's channel
    // The version recorded for the install folder, when the worker updates a recorded
    // installation (update mode); empty for an installation by hand into a new folder, which no
    // rollout holds back.
    QString installedVersion;
    QString installationId;
};

struct Choice
{
    Action action = Action::Install;
    ReleaseManifest::Verdict verdict = ReleaseManifest::Verdict::Missing;
    // Trusted: verified, not expired and of the installer's channel. Only then does anything
    // below count; otherwise the answer's "zipUrl" is taken as it always was.
    bool trusted = false;
    ReleaseManifest manifest;
    // The version the release rolls this installation back to (the one case where a package
    // below the installed version is accepted); empty otherwise.
    QString rollbackTo;
    int bucket = -1; // this installation's bucket, when the rollout was asked
    QString reason; // for the log: why the choice
};

// The bucket of `installationId` for `version`: 0 to 99.
int Bucket(const QString &installationId, const QString &version);

// A new installation id from the system's random source.
QString NewInstallationId();
// The id kept beside the install record, made and kept there when there is none yet (or it is
// not an id of ours).
QString InstallationId();
// Whether `id` has the form of an installation id.
bool IsInstallationId(const QString &id);

Choice Decide(const Input &input);

// The choice for the update-info answer `answer` of the worker with `settings` (its keys and its
// channel), now, for the installation `installedVersion` (as for Input), with the installation's
// id kept beside the record; the choice is written to the log.
Choice ForAnswer(const QByteArray &answer, const ::InstallerSettings &settings, const QString &installedVersion);

// Records the installer's channel beside the install record, once an installation has finished.
void RecordChannel(const QString &channel);

// Checks a package that arrived whole against the manifest's size and digest, reading it through
// `file` from its first byte. False with `*problem` set when it differs.
bool MatchesPackage(HANDLE file, qint64 size, const ReleaseManifest &manifest, QString *problem);

// Whether the package that arrived is the one `choice`'s trusted manifest names (always, without
// a trusted manifest): a package downloaded whole by its size and digest, one fetched by its item
// table by the version the table signs. `*problem` says what differs.
bool MatchesRelease(const Choice &choice, const ArrivedPackage &package, QString *problem);

// The detail shown under the package failure when a package differs from its manifest.
QString MismatchDetail();

} // namespace ReleaseChoice
