#pragma once

#include <QString>

// Every text of the install worker that a user can see: the "message" and "error" members of its
// failure messages. Each goes through Qt's translation in the context "BKInstallThread"; the
// texts below are the source language (Simplified Chinese). A text with "%1" is filled in by
// the caller.
namespace WorkerTexts {

// "message": the sentences of the dialog.
QString UpdateInfoFailure();
QString CreateFailure();
QString DownloadFailure();
// A package that arrived damaged or cannot be read: another download may bring it whole.
QString PackageFailure();
// A package whose signature is not the trusted one: downloading it again brings the same bytes.
QString SignatureFailure();
QString InstallFailure();
QString RollbackFailure();
QString UnversionedFailure();
// The volume cannot hold the installation: %1 the MiB needed, %2 the MiB free.
QString DiskFullFailure();

// "error": the short reasons.
QString UpdateInfoTooLarge();
QString JsonUnreadable();
QString NoPackageAddress();
QString WriteFailed();
QString FolderNotCreated();
QString PackageUnopened();
QString SignatureInvalid();
QString FolderInvalid();
QString DiskWriteFailed();
QString NotEnoughSpace();
// %1 the installed version.
QString UnversionedDetail();
// %1 the package's version, %2 the installed one.
QString RollbackDetail();

} // namespace WorkerTexts
