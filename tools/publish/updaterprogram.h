#ifndef QND_PUBLISH_UPDATERPROGRAM_H
#define QND_PUBLISH_UPDATERPROGRAM_H

// The updater program a tree ships, read back out of its bytes: every client
// of the version installs it, so a program that cannot run, cannot accept
// what this publisher signs, or asks hosts no client reaches would fail
// every client at every later start.

#include "crypt.h"
#include "publishoptions.h"
#include "publishtree.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What a built updater says about itself (its build record).
struct UpdaterBuild
{
    QByteArray keyBlock; // the DER public key padded with zeros, as the program imports it
    QString versionQueryHost;
    QString fileServerHost;
};

// Reads the build record of the program at path; false with the reason in
// *error (no record, a damaged one, an unreadable file).
bool readUpdaterBuild(const QString& path, UpdaterBuild* build, QString* error);

// One line for each reason the updater program of tree would leave clients
// without a working updater, naming the path and the fix: missing, not
// executable by its owner, no build record, built with another key than key.
// *build gets the record when there is one.
QStringList updaterProgramProblems(const PublishTree& tree, const PublishOptions& options, crypt_key_holder& key,
                                   UpdaterBuild* build);

// "<program>: version-query host H, file host F", for the run's report.
QString updaterHostsLine(const QString& program, const UpdaterBuild& build);

// A note when program's hosts are ones no client elsewhere reaches (this
// machine, the reserved .invalid domain), and one for each old tree (its
// root) whose updater program, with a build record, asks other hosts.
QStringList updaterHostNotes(const QString& program, const UpdaterBuild& build, const QStringList& oldTrees);

#endif // QND_PUBLISH_UPDATERPROGRAM_H
