#include "publishini.h"

#include "unpacklzmafile.h"
#include "globals.h"
#include "productininames.h"
#include "filemode.h"
#include "publishfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

// Written ahead of the first group, where group readers do not see it.
bool prependVersionKey(const QString& iniPath, int version)
{
    bool ok = false;
    const QByteArray body = readWholeFile(iniPath, &ok);
    QFile out(iniPath);
    const QByteArray text = QByteArray(productIniVersionKey.data()) + '=' + QByteArray::number(version) + "\n" + body;
    return ok && out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(text) == text.size() && out.flush();
}

// Why a client does not give a file mode exactly: the ini carries its execute
// bits only, and a new file takes its read and write bits from the client's
// umask.
QStringList modeLosses(int mode)
{
    QStringList lost;
    if (mode & 07000)
        lost << QStringLiteral("set-user-ID, set-group-ID or sticky bits");
    if (mode & 0022)
        lost << QStringLiteral("write bits other than the owner's");
    const int ownerLacks = ~mode & 0600;
    if (ownerLacks)
        lost << QStringLiteral("no %1 bit for its owner")
                    .arg(QLatin1String(ownerLacks == 0600       ? "read or write"
                                           : ownerLacks == 0400 ? "read"
                                                                : "write"));
    if ((mode & 0044) != 0044)
        lost << QStringLiteral("no read bit for group or others");
    for (int shift : {6, 3, 0}) {
        if ((mode >> shift & 1) && !(mode >> shift & 4)) {
            lost << QStringLiteral("an execute bit without its read bit");
            break;
        }
    }
    return lost;
}

QString octal(int mode)
{
    return QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'));
}

// The updater's own names at the top of an installation, and what lies below them.
bool isUpdaterOwn(const QString& rel, TargetKind targetKind)
{
    return updaterOwnNames(targetKind).contains(rel.section(QLatin1Char('/'), 0, 0));
}

} // namespace

QStringList executablesRecord(const PublishTree& tree, const QString& root, QStringList* notes)
{
    QStringList record;
    for (const QString& rel : tree.files) {
        const int mode = tree.modes.value(rel);
        if (mode & 0111)
            record << QStringLiteral("%1").arg(mode & 0111, 3, 8, QLatin1Char('0')) + productIniPartSeparator + rel;
        const QStringList lost = modeLosses(mode);
        if (lost.isEmpty())
            continue;
        // What the updater gives a new file, the common umask assumed.
        const QString given = octal(int(treeFileMode(-1, mode & 0111, 022)));
        const QString path = QDir(root).filePath(rel);
        notes->append(QStringLiteral("%1 has mode %2, which clients do not get (%3): they get its execute bits and "
                                     "read and write bits by their umask (%4 for a new file under umask 022); chmod "
                                     "%4 %1 to publish what they get")
                          .arg(path, octal(mode), lost.join(QStringLiteral(", ")), given));
    }
    return record;
}

QStringList removedPaths(const PublishTree& newTree, const QList<PublishTree>& olds, TargetKind targetKind)
{
    // A path the new tree still has, as a file or a folder, is never removed:
    // the updater replaces an entry whose type changes itself. Nor is what an
    // installed old tree holds of the updater's own: the updater refuses an
    // ini that deletes it.
    QSet<QString> kept = newTree.dirs, files, dirs;
    for (const QString& f : newTree.files)
        kept.insert(f);
    for (const PublishTree& old : olds) {
        for (const QString& f : old.files) {
            if (!kept.contains(f) && !isUpdaterOwn(f, targetKind))
                files.insert(f);
        }
        for (const QString& d : old.dirs) {
            if (!kept.contains(d) && !isUpdaterOwn(d, targetKind))
                dirs.insert(d);
        }
    }
    QStringList sortedFiles = files.values(), sortedDirs = dirs.values();
    sortedFiles.sort();
    std::sort(sortedDirs.begin(), sortedDirs.end(), [](const QString& a, const QString& b) {
        const int da = a.count(QLatin1Char('/')), db = b.count(QLatin1Char('/'));
        return da != db ? da > db : a < b;
    });
    return sortedFiles + sortedDirs;
}

QStringList folderBecomesFileNotes(const PublishTree& newTree, const QList<PublishTree>& olds,
                                   const QStringList& oldRoots, const QString& newRoot)
{
    QStringList notes;
    for (const QString& rel : newTree.files) {
        QStringList heldAsFolder;
        for (int i = 0; i < olds.size(); ++i) {
            if (olds.at(i).dirs.contains(rel))
                heldAsFolder << oldRoots.value(i);
        }
        if (heldAsFolder.isEmpty())
            continue;
        notes << QStringLiteral("%1 is a file, but a folder in --old %2: a client that holds a file of its own in the "
                                "folder %3 (one no published version installs) cannot update: the updater stops at "
                                "every start, naming that file, until its user moves it away (the files earlier "
                                "versions put there are removed). To spare them, publish the file under another name "
                                "or keep %3 a folder")
                     .arg(QDir(newRoot).filePath(rel), heldAsFolder.join(QStringLiteral(", --old ")), rel);
    }
    return notes;
}

bool finishIni(const QString& iniPath, int version, const QString& newDir, QString* error)
{
    if (!prependVersionKey(iniPath, version)) {
        *error = QStringLiteral("cannot write %1").arg(iniPath);
        return false;
    }
    if (QFileInfo(iniPath).size() > kMaxProductIniBytes) {
        *error = QStringLiteral("the product ini of %1 has %2 bytes, more than the updater reads (%3)")
                     .arg(newDir, QString::number(QFileInfo(iniPath).size()), QString::number(kMaxProductIniBytes));
        return false;
    }
    if (!deltapatch::GenerateLzmaFile(QFile::encodeName(iniPath).constData(),
                                      QFile::encodeName(iniPath + productIniPackedSuffix).constData(), false)) {
        *error = QStringLiteral("cannot pack %1").arg(iniPath);
        return false;
    }
    return true;
}
