#include "updateinidata.h"

#include "configuration.h"
#include "fdio.h"
#include "globals.h"
#include "installlock.h"
#include "productininames.h"
#include "sessiontempdir.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <functional>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kRecordGroup = "current";
// The user's settings, which both steps of a self-update must read alike.
const char* const kSettingsGroups[] = {"Channel", "update"};

// Every rewrite of a settings file goes through a copy of a name only this
// program makes (settingsRewritePrefix) beside it; the settings writer's own
// temporary and lock files for that copy add a suffix to it. A name the
// user may have chosen ("update.ini.backup") is never ours to remove.
const char kRandomNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const int kRandomNameLength = 6;
// Far above any settings file; a larger one is not ours to copy.
const qint64 kMaxSettingsBytes = 16 * 1024 * 1024;
// How often a fresh copy name is tried before giving up.
const int kNameAttempts = 100;

// The file a write of path lands in: the settings writer follows links.
QString linkTarget(const QString& path)
{
    QFileInfo info(path);
    // A loop of links ends somewhere: the write then fails at the last one.
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth)
        info.setFile(info.symLinkTarget());
    return info.absoluteFilePath();
}

// A new file of the reserved name in dir, made as the settings writer
// makes one (its mode by the umask); *name gets its path.
UniqueFd createRewriteCopy(const QString& dir, QByteArray* name)
{
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        QByteArray random(kRandomNameLength, '\0');
        for (char& c : random)
            c = kRandomNameChars[QRandomGenerator::global()->bounded(int(sizeof kRandomNameChars - 1))];
        *name = QFile::encodeName(QDir(dir).filePath(settingsRewritePrefix + QLatin1String(random)));
        UniqueFd fd(openRetrying(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.isValid() || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

// Whether a name in a settings file's folder is one of a rewrite's own.
bool isRewriteLeftOver(const QString& name)
{
    static const QRegularExpression ours(
        QStringLiteral("^%1[A-Za-z0-9]{%2}(\\.[A-Za-z0-9]{6}|\\.lock|\\.lock\\.rmlock)?\\z")
            .arg(QRegularExpression::escape(settingsRewritePrefix))
            .arg(kRandomNameLength));
    return ours.match(name).hasMatch();
}

// Rewrites the settings file at path: edit changes a copy of it, which then
// takes its place in one rename, flushed to the disk before and after. A
// kill at any point leaves the file as it was or as edited, and at most
// files of the reserved name beside it. False, with *why when given, when
// it cannot be written.
bool rewriteSettings(const QString& path, const std::function<void(QSettings&)>& edit, QString* why = nullptr)
{
    const QString target = linkTarget(path);
    const QByteArray targetName = QFile::encodeName(target);
    const QString dir = QFileInfo(target).absolutePath();
    const auto fail = [&](const QString& where, int err) {
        if (why)
            *why = QStringLiteral("%1: %2").arg(where, errnoText(err));
        qWarning() << "Cannot write" << path << ":" << where << errnoText(err);
        return false;
    };
    // What is there now, read before anything is made beside it.
    const UniqueFd source(openRetrying(targetName.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.isValid() && errno != ENOENT)
        return fail(target, errno);
    struct stat old;
    QByteArray bytes;
    if (source.isValid()) {
        if (::fstat(source.get(), &old) != 0)
            return fail(target, errno);
        // Only a file is replaced: a fifo or a folder put there is the user's.
        if (!S_ISREG(old.st_mode))
            return fail(target, S_ISDIR(old.st_mode) ? EISDIR : EINVAL);
        // What the settings writer refused (a file we may not write) stays
        // refused.
        if (::access(targetName.constData(), W_OK) != 0 || !readAllAt(source.get(), kMaxSettingsBytes, &bytes))
            return fail(target, errno);
    }
    QByteArray name;
    UniqueFd copy = createRewriteCopy(dir, &name);
    if (!copy.isValid())
        return fail(dir, errno);
    const auto failRemoving = [&](const QString& where, int err) {
        ::unlink(name.constData());
        return fail(where, err);
    };
    if (source.isValid()
        && (!writeFully(copy.get(), bytes.constData(), bytes.size())
            || !setOpenFileMode(copy.get(), old.st_mode & 07777)))
        return failRemoving(QFile::decodeName(name), errno);
    copy.reset();
    {
        QSettings settings(QFile::decodeName(name), QSettings::IniFormat);
        edit(settings);
        settings.sync();
        // A line it cannot read is left out of what it writes, as the
        // settings writer does with any file: only a write that failed fails.
        if (settings.status() == QSettings::AccessError)
            return failRemoving(QFile::decodeName(name), errno ? errno : EIO);
        if (settings.status() == QSettings::FormatError)
            qWarning() << "Left out what could not be read of" << path;
    }
    const UniqueFd written(openRetrying(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!written.isValid() || ::fsync(written.get()) != 0)
        return failRemoving(QFile::decodeName(name), errno);
    if (::rename(name.constData(), targetName.constData()) != 0)
        return failRemoving(target, errno);
    const UniqueFd folder(openRetrying(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.isValid())
        ::fsync(folder.get());
    return true;
}

// Removes what rewrites in dir left when they were cut short: files of
// this user of the reserved names, nothing else.
void removeRewriteLeftOvers(const QString& dir)
{
    const QDir folder(dir);
    const QStringList names = folder.entryList({settingsRewritePrefix + QStringLiteral("*")},
                                               QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(folder.filePath(name));
        struct stat info;
        if (!isRewriteLeftOver(name) || ::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        qDebug() << "Removing what an interrupted rewrite of the settings left" << folder.filePath(name);
        ::unlink(path.constData());
    }
}

} // namespace

QString UpdateIniData::iniPath()
{
    return QDir(applicationDirPath()).absoluteFilePath(sessionRecordName);
}

bool UpdateIniData::get(int* version, QString* type, QString* dir, QString* qnddir)
{
    QSettings settings(iniPath(), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(kRecordGroup));
    bool versionOk = false;
    const int readVersion = settings.value(QStringLiteral("version")).toInt(&versionOk);
    const QString readDir = settings.value(QStringLiteral("dir")).toString();
    const QString readQndDir = settings.value(QStringLiteral("qnddir")).toString();
    const QString readType = settings.value(QStringLiteral("type")).toString();
    settings.endGroup();

    qDebug() << "get" << iniPath() << readVersion << readDir << readQndDir << readType;

    if (!versionOk || readType.isEmpty() || readDir.isEmpty() || !QFile::exists(readDir))
        return false;
    if (!SessionTempDir::isSessionTempDir(readDir)) {
        qWarning() << "get: refusing session directory" << readDir;
        return false;
    }
    // The install directory becomes the target of every write of a continued
    // session; a relative one would depend on the working directory.
    if (!readQndDir.isEmpty() && QFileInfo(readQndDir).isRelative()) {
        qWarning() << "get: refusing relative install directory" << readQndDir;
        return false;
    }

    if (version)
        *version = readVersion;
    if (dir)
        *dir = readDir;
    if (qnddir)
        *qnddir = readQndDir;
    if (type)
        *type = readType;
    return true;
}

void UpdateIniData::recordedDirs(const QString& appDir, QString* dir, QString* qnddir)
{
    QSettings settings(QDir(appDir).filePath(sessionRecordName), QSettings::IniFormat);
    settings.beginGroup(QLatin1String(kRecordGroup));
    if (dir)
        *dir = settings.value(QStringLiteral("dir")).toString();
    if (qnddir)
        *qnddir = settings.value(QStringLiteral("qnddir")).toString();
}

QString UpdateIniData::installDirForRun()
{
    const QString appDir = applicationDirPath();
    QString dir, qnddir;
    recordedDirs(appDir, &dir, &qnddir);
    if (qnddir.isEmpty() || !QFileInfo(qnddir).isAbsolute())
        return appDir;
    // The new updater runs from its session's temp directory, which its
    // mark ties to the installation, or from the copy of it inside the
    // installation when that directory cannot run programs. A record that
    // only says so (damaged, or edited by hand) sends no run elsewhere.
    // Earlier releases left their temp directories unmarked; such a one is
    // known by its name.
    const QString mark = SessionTempDir::installationOf(appDir);
    const bool fromTempDir = InstallLock::sameDirectory(dir, appDir)
        && (mark.isEmpty() ? SessionTempDir::isName(QFileInfo(appDir).fileName())
                           : InstallLock::sameDirectory(mark, qnddir));
    const bool fromCopy = InstallLock::sameDirectory(QDir(qnddir).filePath(newUpdaterFolderName), appDir);
    if (fromTempDir || fromCopy)
        return qnddir;
    if (!InstallLock::sameDirectory(qnddir, appDir))
        qWarning() << "The session record beside the updater names the installation" << qnddir
                   << "; this updater works on its own," << appDir;
    return appDir;
}

bool UpdateIniData::modify(int version, const QString& dir, const QString& qnddir, const QString& type)
{
    qDebug() << "modify" << iniPath() << version << dir << qnddir << type;
    const bool written = rewriteSettings(iniPath(), [&](QSettings& settings) {
        settings.beginGroup(QLatin1String(kRecordGroup));
        settings.setValue(QStringLiteral("version"), version);
        settings.setValue(QStringLiteral("dir"), dir);
        settings.setValue(QStringLiteral("qnddir"), qnddir);
        settings.setValue(QStringLiteral("type"), type);
        settings.endGroup();
    });
    qDebug() << "UpdateiniData::modify write result" << written;
    return written;
}

QString UpdateIniData::whyNotWritable()
{
    // Named as a rewrite's copy, so that a kill here leaves nothing
    // removeInterruptedWrites() would not take.
    const QString dir = QFileInfo(linkTarget(iniPath())).absolutePath();
    QByteArray name;
    const UniqueFd fd = createRewriteCopy(dir, &name);
    if (!fd.isValid())
        return QStringLiteral("%1: %2").arg(dir, errnoText());
    // A page's worth: a full filesystem may still take an empty file.
    const QByteArray page(4096, '\n');
    const bool written = writeFully(fd.get(), page.constData(), page.size()) && ::fsync(fd.get()) == 0;
    const int err = errno;
    ::unlink(name.constData());
    return written ? QString() : QStringLiteral("%1: %2").arg(QFile::decodeName(name), errnoText(err));
}

bool UpdateIniData::modifyTempIni(const QString& path)
{
    const QString target = path + QLatin1Char('/') + sessionRecordName;
    qDebug() << "modifyTempIni" << target;

    int version = 0;
    QString dir;
    QString qnddir;
    if (!get(&version, nullptr, &dir, &qnddir)) {
        qWarning() << "Failed to read existing update.ini";
        return false;
    }
    QSettings source(iniPath(), QSettings::IniFormat);
    const bool written = rewriteSettings(target, [&](QSettings& settings) {
        settings.beginGroup(QLatin1String(kRecordGroup));
        settings.setValue(QStringLiteral("version"), version);
        settings.setValue(QStringLiteral("dir"), dir);
        settings.setValue(QStringLiteral("qnddir"), qnddir);
        // The new updater carries on with the client, whatever this run was.
        settings.setValue(QStringLiteral("type"), iniBaseName(TargetKind::Client));
        settings.endGroup();
        for (const char* group : kSettingsGroups) {
            source.beginGroup(QLatin1String(group));
            const QStringList keys = source.allKeys();
            for (const QString& key : keys)
                settings.setValue(QLatin1String(group) + QLatin1Char('/') + key, source.value(key));
            source.endGroup();
        }
    });
    qDebug() << "UpdateiniData::modifyTempIni write result" << written;
    return written;
}

bool UpdateIniData::removeRecord()
{
    const QString path = iniPath();
    bool empty = false;
    const bool written = rewriteSettings(path, [&](QSettings& settings) {
        settings.remove(QLatin1String(kRecordGroup));
        empty = settings.allKeys().isEmpty();
    });
    qDebug() << "removeRecord" << path << "write result" << written;
    if (!written)
        return false;
    return !empty || QFile::remove(path) || !QFileInfo::exists(path);
}

void UpdateIniData::removeInterruptedWrites()
{
    const QString path = iniPath();
    removeRewriteLeftOvers(QFileInfo(path).absolutePath());
    // A rewrite of a linked file took place beside the file it names.
    const QString target = QFileInfo(linkTarget(path)).absolutePath();
    if (!InstallLock::sameDirectory(target, QFileInfo(path).absolutePath()))
        removeRewriteLeftOvers(target);
}
