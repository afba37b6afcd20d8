#include "publisher.h"

#include "crypt.h"
#include "folderlock.h"
#include "productininames.h"
#include "publishcommands.h"
#include "publishedversions.h"
#include "publishini.h"
#include "publishkey.h"
#include "publishstaging.h"
#include "publishtree.h"
#include "rsakeyfile.h"
#include "serverversions.h"
#include "treewriter.h"
#include "updaterprogram.h"
#include "versionsreply.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QSettings>

namespace {

bool writeReply(const PublishOptions& options, PublishReport& rep, QString* error)
{
    rep.versionsReplyPath = QDir(options.versionsDir).filePath(QLatin1String(kVersionReplyName));
    const QString text = options.versionText.isEmpty() ? QString::number(options.version) : options.versionText;
    return writeVersionsReply(rep.versionsReplyPath, options.channels, options.version, text, error);
}

// The versions folder locked for the rest of the run, made when it is not
// there yet; OUT itself the run holds already.
bool lockVersionsDir(const PublishOptions& options, FolderLock& lock, QString* error)
{
    if (options.versionsDir.isEmpty())
        return true;
    if (!QDir().mkpath(options.versionsDir)) {
        *error = QStringLiteral("cannot create %1").arg(options.versionsDir);
        return false;
    }
    if (QFileInfo(options.versionsDir).canonicalFilePath() == QFileInfo(options.outDir).canonicalFilePath())
        return true;
    return lock.take(options.versionsDir, options.progress, error);
}

// The checks that need no tree, then OUT locked for the rest of the run.
bool prepareRun(const PublishOptions& options, const QStringList& olds, const QString& section, crypt_key_holder& key,
                FolderLock& lock, QString* error)
{
    if (!checkOptions(options, olds, section, error))
        return false;
    if (!readRsaKeyFile(options.keyPath, RsaKeyKind::Private, key, error) || !checkKeySize(key, options.keyPath, error)
        || !checkKeyPair(key, options, error))
        return false;
    if (!QDir().mkpath(options.outDir)) {
        *error = QStringLiteral("cannot create %1").arg(options.outDir);
        return false;
    }
    return lock.take(options.outDir, options.progress, error) && checkKeyAgainstPublished(key, options, error);
}

// The trees the run publishes and patches from.
struct RunTrees
{
    PublishTree newTree;
    QList<PublishTree> olds;
    QSet<QString> programs; // the install programs, published whole
};

// Reads the new tree and the old ones, and refuses what cannot be published.
bool readTrees(const PublishOptions& options, const QStringList& olds, const QString& versionDir, crypt_key_holder& key,
               RunTrees* trees, PublishReport& rep, QString* error)
{
    PublishTree& newTree = trees->newTree;
    scanNewTree(options.newDir, &newTree, &rep.notes, &rep.refused);
    rep.refused += reservedNameProblems(newTree, options);
    UpdaterBuild build;
    if (rep.refused.isEmpty())
        rep.refused += updaterProgramProblems(newTree, options, key, &build);
    if (!rep.refused.isEmpty()) {
        *error = QStringLiteral("%1 cannot be published; fix these paths and run again:\n  %2")
                     .arg(options.newDir, rep.refused.join(QStringLiteral("\n  ")));
        return false;
    }
    if (newTree.files.isEmpty()) {
        *error = QStringLiteral("%1 holds no files to publish").arg(options.newDir);
        return false;
    }
    *error = updaterFilesProblem(newTree, options, versionDir);
    if (!error->isEmpty() || !iniCanFit(newTree, error))
        return false;
    for (const QString& old : olds) {
        trees->olds.append(PublishTree());
        if (!scanOldTree(old, &trees->olds.last(), &rep.notes, error)
            || !matchesPublishedVersion(options.outDir, options.targetKind, old, trees->olds.last(), error))
            return false;
    }
    const QString program = QDir(options.newDir).filePath(updaterProgramName);
    rep.updater << updaterHostsLine(program, build);
    rep.notes += updaterHostNotes(program, build, olds);
    rep.notes += runScriptNotes(newTree, options);
    rep.notes += timestampPycNotes(newTree, options.newDir);
    rep.notes += folderBecomesFileNotes(newTree, trees->olds, olds, options.newDir);
    return collectInstallPrograms(options, newTree.files, &trees->programs, error);
}

// The staged ini with every line but the version key, and the files it names.
bool writeStagedTree(const PublishOptions& options, const QStringList& olds, const QString& section,
                     const PublishStaging& staging, const RunTrees& trees, const QString& stagedIni, PublishReport& rep,
                     QString* error)
{
    QSettings ini(stagedIni, QSettings::IniFormat);
    TreeWriter writer(options, olds, section, staging.stagedVersion(), staging.scratch(), rep, error);
    writer.setPrograms(trees.programs);
    int done = 0;
    for (const QString& rel : qAsConst(trees.newTree.files)) {
        if (options.progress)
            options.progress(QStringLiteral("[%1/%2] %3, %4 bytes")
                                 .arg(QString::number(++done), QString::number(trees.newTree.files.size()), rel,
                                      QString::number(trees.newTree.sizes.value(rel))));
        if (!writer.publishFile(rel, ini))
            return false;
    }
    // Written even when empty, so that clients tell "no executables" from
    // an ini that says nothing about them.
    ini.setValue(executablesIniKey, executablesRecord(trees.newTree, options.newDir, &rep.notes));
    for (const QString& rel : removedPaths(trees.newTree, trees.olds, options.targetKind)) {
        ini.setValue(productIniDeleteGroup + QLatin1Char('/') + rel, 1);
        rep.deleted << rel;
    }
    if (!writeInstallCommands(ini, options, error))
        return false;
    ini.sync();
    if (ini.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write %1").arg(stagedIni);
        return false;
    }
    return true;
}

} // namespace

bool publishVersionsReply(const PublishOptions& options, PublishReport* report, QString* error)
{
    PublishReport local;
    PublishReport& rep = report ? *report : local;
    rep = PublishReport();
    error->clear();
    const QString versionDir = QDir(options.outDir).filePath(QString::number(options.version));
    if (options.version <= 0 || options.channels.isEmpty()) {
        *error = QStringLiteral("the reply needs a version above 0 and at least one channel");
        return false;
    }
    FolderLock lock, replyLock;
    if (QFileInfo(options.outDir).isDir() && !lock.take(options.outDir, options.progress, error))
        return false;
    return bothTreesPublished(versionDir, std::nullopt, error) && lockVersionsDir(options, replyLock, error)
        && checkVersionsReply(options.versionsDir, options.channels, options.version, options.allowOlder, error)
        && writeReply(options, rep, error);
}

bool publish(const PublishOptions& options, PublishReport* report, QString* error)
{
    PublishReport local;
    PublishReport& rep = report ? *report : local;
    rep = PublishReport();
    error->clear();
    const QStringList olds = oldTrees(options);
    const QString section = !options.section.isEmpty()
        ? options.section
        : QString::fromLatin1(options.targetKind == TargetKind::Client ? "client" : "update");
    crypt_key_holder key;
    // Held to the end: everything below reads or writes what OUT (and the
    // versions folder) holds.
    FolderLock lock, replyLock;
    if (!prepareRun(options, olds, section, key, lock, error))
        return false;
    const QString iniName = productIniFileName(options.targetKind);
    const QString versionDir = QDir(options.outDir).filePath(QString::number(options.version));
    const bool withReply = !options.channels.isEmpty();
    // A version already there is what is wrong, whatever else the tree breaks.
    PublishStaging staging(options.outDir, versionDir, section, iniName);
    if (!staging.prepare(&rep.notes, error))
        return false;
    if (withReply
        && (!lockVersionsDir(options, replyLock, error)
            || !checkVersionsReply(options.versionsDir, options.channels, options.version, options.allowOlder, error)
            || !bothTreesPublished(versionDir, options.targetKind, error)))
        return false;
    RunTrees trees;
    if (!readTrees(options, olds, versionDir, key, &trees, rep, error) || !staging.create(options.version, error))
        return false;
    const QString stagedIni = QDir(staging.stagedVersion()).filePath(iniName);
    if (!writeStagedTree(options, olds, section, staging, trees, stagedIni, rep, error)
        || !finishIni(stagedIni, options.version, options.newDir, error) || !signIni(key, stagedIni, error)
        || !staging.moveIntoPlace(error))
        return false;
    rep.versionDir = versionDir;
    rep.iniPath = QDir(versionDir).filePath(iniName);
    QString unused;
    if (!withReply && bothTreesPublished(versionDir, std::nullopt, &unused))
        rep.notes << QStringLiteral("both trees of version %1 are published, but no version reply names it (no "
                                    "--channel): no client is offered version %1 until one does; write it with "
                                    "--reply-only --out %2 --version %1 --channel CHANNEL --versions-dir DIR")
                         .arg(QString::number(options.version), options.outDir);
    if (withReply && !writeReply(options, rep, error)) {
        *error = QStringLiteral("the tree is published, but the version reply is not: %1; write it with --reply-only")
                     .arg(*error);
        return false;
    }
    return true;
}
