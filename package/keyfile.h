#pragma once

// Key files of the package signing keys, as hollyvane-keygen writes them: a first line that
// names the kind, comment lines starting with "#", and the key as 64 hex digits on one line.
//
//     hollyvane-secret-key-v1          hollyvane-public-key-v1
//     # Keep it private.               a1b2...(64 hex digits)
//     0f1e...(64 hex digits: the seed)
//
// A secret key file holds the 32-byte seed, a public key file the 32-byte public key. Files of
// the older form have no first line naming the kind: they are still read, with a warning, and
// their name tells the kind (a name ending in ".pub" is a public key, any other a secret key).
// Every reader says which kind it got when it gets the wrong one, so that a public key is never
// used to sign and a secret key never ends up where public keys go.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace KeyFile {

enum class Kind { Secret, Public };

inline constexpr char SecretKindLine[] = "hollyvane-secret-key-v1";
inline constexpr char PublicKindLine[] = "hollyvane-public-key-v1";

// The demo key pair's public half: its secret half is public in the source tree.
inline constexpr char DemoPublicKeyHex[] = "6ce8791ff2c04e51022e4c8efb1756c690e9658ae5b34a29fc51298face6a4ea";

// "secret key" or "public key".
QString KindName(Kind kind);

// Reads the text of a key file. `name` is where it came from (a path, or empty for standard
// input or a pipe, whose name says nothing): it tells the kind of a file of the older form, and
// it names the file in messages. A text without a kind line read from no name is taken as
// `expected`, with a warning. On success `*key` receives the 32 key bytes (the seed for a secret
// key); otherwise `*error` says what is wrong, naming the kind found when it is not `expected`.
bool Parse(const QByteArray &text, const QString &name, Kind expected, QByteArray *key, QStringList *warnings,
           QString *error);

// Reads a key of kind `expected` from `path`: a file, "-" for standard input, or a pipe such as
// a process substitution (/dev/fd/N), read once from its start to its end and never reopened.
// A secret key is returned as the 64-byte secret key derived from its seed, a public key as its
// 32 bytes. A secret key in a regular file that the group or others may read is refused
// unless `allowReadable` (as ssh does), except the demo key, which is public anyway.
bool Read(const QString &path, Kind expected, bool allowReadable, QByteArray *key, QStringList *warnings,
          QString *error);

// The text of a key file of `kind` for `key` (a 64-byte secret key, whose seed is written, or a
// 32-byte public key), with `comment` as comment lines.
QByteArray Format(Kind kind, const QByteArray &key, const QByteArray &comment);

// Writes a new key file of `kind`, never over an existing file or link. A secret key file is
// created readable and writable by its owner only (mode 0600; on Windows an access list naming
// only the user), so no one else can open it even while it is written. False with `*error` set
// when the file exists, cannot be had owner-only, or cannot be written.
bool Write(const QString &path, Kind kind, const QByteArray &key, const QByteArray &comment, QString *error);

// The public keys of a build setting: entries separated by ";", each 64 hex digits.
// Empty when any entry is no such key.
QList<QByteArray> PublicKeysFromList(const QByteArray &list);

} // namespace KeyFile
