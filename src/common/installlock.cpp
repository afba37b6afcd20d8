#include "installlock.h"

#include "fdio.h"
#include "globals.h"
#include "handedoverlock.h"
#include "lockhandover.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <utility>

#include <time.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far above the temp-folder list a lock file holds.
const qint64 kMaxCarriedBytes = 64 * 1024;

InstallLock* heldLock = nullptr;

const int kStepTwoRetryMs = 100;
// How long a first step whose hand-over failed waits for the ended second
// step's descriptors to close before it takes its lock file back.
const int kTakeBackMs = 5000;

long long monotonicMs()
{
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A lock file swapped this many times in a row while we take it is someone
// at work against us, not a clean-up that ran once.
const int kLockAttempts = 8;
// The kernel's table of locks, read to find who holds ours.
const qint64 kMaxLocksBytes = 4 * 1024 * 1024;

QString userName(uid_t uid)
{
    if (const passwd* pw = ::getpwuid(uid))
        return QStringLiteral("%1 (uid %2)").arg(QString::fromLocal8Bit(pw->pw_name)).arg(uid);
    return QStringLiteral("uid %1").arg(uid);
}

// The user of the process that holds a flock on fd's file, from the
// kernel's list of locks; -1 when it cannot be told.
qint64 flockHolderUid(int fd)
{
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return -1;
    // Its size reads as 0: read to the end, within a bound.
    const UniqueFd locksFd(openRetrying("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!locksFd.isValid())
        return -1;
    QByteArray table(int(kMaxLocksBytes), '\0');
    table.truncate(int(qMax<qint64>(readFully(locksFd.get(), table.data(), kMaxLocksBytes), 0)));
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    const QByteArray file = QByteArray::number(uint(major(info.st_dev)), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(uint(minor(info.st_dev)), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(qulonglong(info.st_ino));
    const QList<QByteArray> lines = table.split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f[1] != "FLOCK" || f[5] != file)
            continue;
        struct stat process;
        if (::stat(QByteArray("/proc/" + f[4]).constData(), &process) != 0)
            return -1;
        return qint64(process.st_uid);
    }
    return -1;
}

// Opens and flocks the lock file at path. Only a regular file of this user
// may be the lock; one left open to others by a routine chmod is made
// private again on what was opened, before anyone else may take it.
InstallLock::Result lockFile(const QString& path, UniqueFd* out, QString* error, int dirFd = AT_FDCWD)
{
    // Never through a link, and never blocking on a fifo put in its place.
    const QByteArray name = QFile::encodeName(dirFd == AT_FDCWD ? path : QFileInfo(path).fileName());
    UniqueFd lock(
        openAtRetrying(dirFd, name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    const int fd = lock.get();
    if (fd < 0) {
        *error = QStringLiteral("Cannot open the installation lock %1: %2").arg(path, errnoText());
        return InstallLock::Failed;
    }
    struct stat info;
    QString refused;
    if (::fstat(fd, &info) != 0)
        refused = errnoText();
    else if (!S_ISREG(info.st_mode))
        refused = QStringLiteral("not a regular file");
    else if (info.st_uid != ::geteuid())
        refused = QStringLiteral("owned by another user, %1; remove it, or run the updater as that user")
                      .arg(userName(info.st_uid));
    // Whoever can open the file can hold the lock; only its owner may.
    else if ((info.st_mode & 077) != 0 && !setOpenFileMode(fd, 0600))
        refused = QStringLiteral("other users may open it (mode %1) and it cannot be made private: %2; "
                                 "make it private with chmod 600")
                      .arg(QString::number(info.st_mode & 0777, 8), errnoText());
    else if ((info.st_mode & 077) != 0)
        qWarning() << "Made the installation lock private again, it was of mode"
                   << QString::number(info.st_mode & 0777, 8);
    if (!refused.isEmpty()) {
        *error = QStringLiteral("Cannot use the installation lock %1: %2").arg(path, refused);
        return InstallLock::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        // Busy means "another updater of ours runs"; a process of another
        // user holding it (opened while the file was open to all) is not.
        const qint64 holder = err == EWOULDBLOCK ? flockHolderUid(fd) : -1;
        lock.reset();
        if (err == EWOULDBLOCK && (holder < 0 || uid_t(holder) == ::geteuid()))
            return InstallLock::Busy;
        errno = err;
        *error = holder >= 0 ? QStringLiteral("Cannot lock the installation lock %1: it is held by another user, %2")
                                   .arg(path, userName(uid_t(holder)))
                             : QStringLiteral("Cannot lock the installation lock %1: %2").arg(path, errnoText());
        return InstallLock::Failed;
    }
    *out = std::move(lock);
    return InstallLock::Held;
}

} // namespace

InstallLock::~InstallLock()
{
    release();
}

InstallLock::Result InstallLock::acquire(const QString& installDir)
{
    release();
    m_Error.clear();
    bool dirTaken = false;
    Result result = lockDirectory(installDir, &dirTaken);
    if (result == Held)
        result = lockNamedFile(installDir);
    if (result != Held) {
        release();
        return result;
    }
    hold(installDir);
    return Held;
}

InstallLock::Result InstallLock::lockDirectory(const QString& installDir, bool* taken)
{
    *taken = false;
    UniqueFd fd(openRetrying(QFile::encodeName(installDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.isValid()) {
        m_Error = QStringLiteral("Cannot open the installation %1: %2").arg(installDir, errnoText());
        return Failed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        m_DirFd = std::move(fd);
        *taken = true;
        return Held;
    }
    const int err = errno;
    const qint64 holder = err == EWOULDBLOCK ? flockHolderUid(fd.get()) : -1;
    fd.reset();
    if (err == EWOULDBLOCK && (holder < 0 || uid_t(holder) == ::geteuid()))
        return Busy;
    // Anyone who may read the folder can lock it, and a network filesystem
    // may not lock folders at all: neither may stop our updates. The lock
    // file, private to this user, still keeps our own runs apart.
    errno = err;
    qWarning().noquote() << "Going on without the installation folder's lock:"
                         << (holder >= 0 ? QStringLiteral("it is held by another user, %1").arg(userName(uid_t(holder)))
                                         : errnoText());
    return Held;
}

InstallLock::Result InstallLock::lockNamedFile(const QString& installDir)
{
    const QString path = QDir(installDir).filePath(installLockFileName);
    // A file unlinked (or replaced) between our open and our flock is a lock
    // nobody else will ever look at: take the one the name leads to now.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        UniqueFd fd;
        const Result result = lockFile(path, &fd, &m_Error);
        if (result != Held)
            return result;
        if (pathNamesOpenFile(QFile::encodeName(path).constData(), fd.get())) {
            m_Fd = std::move(fd);
            qDebug() << "Holding the installation lock" << path;
            return Held;
        }
    }
    m_Error = QStringLiteral("Cannot lock the installation lock %1: it is replaced as soon as it is taken").arg(path);
    return Failed;
}

void InstallLock::hold(const QString& installDir)
{
    m_InstallDir = installDir;
    // The folder as it is now, which reclaim() takes back the lock of, and
    // no other.
    struct stat info;
    const bool known = m_DirFd.isValid() ? ::fstat(m_DirFd.get(), &info) == 0
                                         : ::stat(QFile::encodeName(installDir).constData(), &info) == 0;
    m_DirDev = known ? info.st_dev : 0;
    m_DirIno = known ? info.st_ino : 0;
    m_FolderReplaced = false;
    heldLock = this;
}

void InstallLock::release()
{
    m_Fd.reset();
    m_DirFd.reset();
    m_TempFd.reset();
    m_UsedTempDir.clear();
    if (heldLock == this)
        heldLock = nullptr;
}

bool InstallLock::reclaim()
{
    if (!m_Fd.isValid())
        return false;
    // Only the folder this run locked: another put at its path since (the
    // client removed and installed anew) is another installation, whose
    // lock is its own starts'.
    const UniqueFd dir(openRetrying(QFile::encodeName(m_InstallDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!dir.isValid() || ::fstat(dir.get(), &info) != 0 || info.st_dev != m_DirDev || info.st_ino != m_DirIno) {
        if (!m_FolderReplaced)
            qWarning() << "The installation folder" << m_InstallDir
                       << "is no longer the one this updater locked; leaving its lock alone";
        m_FolderReplaced = true;
        return false;
    }
    const QString path = QDir(m_InstallDir).filePath(installLockFileName);
    const QByteArray name = QFile::encodeName(installLockFileName);
    if (pathNamesOpenFile(name.constData(), m_Fd.get(), dir.get()))
        return true;
    // Ours was removed or replaced: the name is the lock every later start
    // takes, so take it again, with the list that ours held.
    UniqueFd fd;
    QString error;
    if (lockFile(path, &fd, &error, dir.get()) != Held || !pathNamesOpenFile(name.constData(), fd.get(), dir.get()))
        return false;
    // The new file gets the old one's bytes as they are: the temp-folder
    // list the lock file holds is written and read by SessionTempDir only.
    QByteArray list;
    if (!readAllAt(m_Fd.get(), kMaxCarriedBytes, &list) || !writeFullyAt(fd.get(), list.constData(), list.size(), 0)
        || ::fdatasync(fd.get()) != 0)
        qWarning() << "Cannot carry the installation's temp directories over:" << errnoText();
    m_Fd = std::move(fd);
    qWarning() << "The installation lock was removed while held; took" << path << "again";
    return true;
}

InstallLock::HandOver InstallLock::handOver(const std::function<bool(QString*)>& start,
                                            const LockHandOver::Watch& watch, QString* error, int waitMs)
{
    int pair[2] = {-1, -1};
    if (!LockHandOver::makePair(pair)) {
        *error = QStringLiteral("Could not start the new updater: no socket to hand the installation over: %1")
                     .arg(errnoText());
        return NotStarted;
    }
    UniqueFd ours(pair[0]), theirs(pair[1]);
    if (::fcntl(theirs.get(), F_SETFD, 0) != 0) {
        *error = QStringLiteral("Could not start the new updater: the hand-over socket cannot be passed on: %1")
                     .arg(errnoText());
        return NotStarted;
    }
    // Where the folder is locked, let the file go first: the second step
    // takes the lock file by its name once it holds the folder, and holds
    // no descriptor of it that it does not know of. Where only the file
    // keeps other starts away, it is what passes on request, so that no
    // start comes in between.
    const bool passFile = !m_DirFd.isValid();
    if (!passFile)
        m_Fd.reset();
    qputenv(LockHandOver::handOverVariable, QByteArray::number(theirs.get()));
    const bool started = start(error);
    qunsetenv(LockHandOver::handOverVariable);
    theirs.reset();
    LockHandOver::Served served = LockHandOver::NotAsked;
    if (started) {
        served = LockHandOver::serve(ours.get(), passFile ? m_Fd.get() : m_DirFd.get(), STDERR_FILENO, waitMs,
                                     LockHandOver::answerMs, watch);
        qDebug() << (served == LockHandOver::Kept        ? "The new updater took the installation lock"
                         : served == LockHandOver::Ended ? "The new updater ended before it took the installation lock"
                                                         : "The new updater did not take the installation lock over");
    }
    ours.reset();
    if (served == LockHandOver::Kept) {
        release();
        return TakenOver;
    }
    // Nothing of it may outlive this run, nor hold what was passed to it
    // when this run takes its lock back to report the failure.
    if (started && watch.stop)
        watch.stop();
    takeBack();
    return !started ? NotStarted : served == LockHandOver::Ended ? EndedBeforeTakingOver : NotTakenOver;
}

void InstallLock::takeBack()
{
    if (m_Fd.isValid() || m_InstallDir.isEmpty())
        return;
    const QString kept = m_Error;
    // A process just ended may not have let go of it yet.
    const long long deadline = monotonicMs() + kTakeBackMs;
    Result result = lockNamedFile(m_InstallDir);
    while (result == Busy && monotonicMs() < deadline) {
        ::usleep(kStepTwoRetryMs * 1000);
        result = lockNamedFile(m_InstallDir);
    }
    if (result != Held)
        qWarning() << "Cannot take the installation lock again:" << (result == Busy ? QStringLiteral("busy") : m_Error);
    m_Error = kept;
}

InstallLock::Result InstallLock::acquireAsStepTwo(const QString& installDir, int waitMs)
{
    release();
    m_Error.clear();
    if (HandedOverLock::takeRequested(installDir, &m_DirFd, &m_Fd) == HandedOverLock::NotKept) {
        // Our first step started us and keeps the installation until we
        // take it over, or ends us: going on without it would update
        // behind its back, or wait for its end in vain.
        m_Error = QStringLiteral("The new updater was not handed the installation %1 by the updater that started it")
                      .arg(installDir);
        release();
        return Failed;
    }
    // Read either way, so that an earlier release's number is dealt with.
    UniqueFd byNumber = HandedOverLock::takeFile(installDir);
    if (!m_Fd.isValid())
        m_Fd = std::move(byNumber);
    bool haveDir = m_DirFd.isValid();
    bool haveFile = m_Fd.isValid();
    const long long deadline = monotonicMs() + waitMs;
    for (;;) {
        Result result = Held;
        if (!haveDir)
            result = lockDirectory(installDir, &haveDir);
        // Without this, a busy result would be tried again after a clean
        // "left out" answer.
        haveDir = haveDir || result == Held;
        if (result == Held && !haveFile) {
            result = lockNamedFile(installDir);
            haveFile = result == Held;
        }
        if (result == Held) {
            hold(installDir);
            return Held;
        }
        // Busy: the first step has not ended yet. What is held meanwhile
        // stays held, so no other start comes in between.
        if (result == Failed || monotonicMs() >= deadline) {
            release();
            return result;
        }
        ::usleep(kStepTwoRetryMs * 1000);
    }
}

InstallLock* InstallLock::held()
{
    return heldLock;
}

bool InstallLock::sameDirectory(const QString& a, const QString& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}
