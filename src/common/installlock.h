#ifndef INSTALLLOCK_H
#define INSTALLLOCK_H

#include "lockhandover.h"
#include "uniquefd.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

// The lock that lets exactly one updater work on an installation, whatever
// its program path. Two locks, both taken with flock without waiting and
// held for the whole run; the kernel drops them with the process, so a
// killed run never blocks the next:
// - the install directory itself, which removing a file cannot undo: a
//   start finds it busy in every phase of a running one;
// - installLockFileName inside it, a private regular file of this user,
//   which is what updaters of every release take. One removed or replaced
//   while it is held is taken again by its name; one made readable by
//   others is made private again.
//
// The file also lists the session temp directories made for the
// installation (SessionTempDir), each noted before it is created, so that a
// later run can remove what a killed one left even when no session record
// names it.
class InstallLock
{
    // Keeps the list in the lock file and the marker held with the lock.
    friend class SessionTempDir;

public:
    enum Result { Held, Busy, Failed };

    InstallLock() = default;
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    // Takes the lock of installDir without waiting. Busy: another process
    // holds it. Failed: the file cannot be used (errorString() says why).
    Result acquire(const QString& installDir);
    // Lets go, so that a program started next can take it.
    void release();

    // How the first step of a self-update ended its hand-over.
    enum HandOver {
        TakenOver,             // the second step asked and took the lock
        NotStarted,            // start failed; this run holds the lock again
        EndedBeforeTakingOver, // its program ended unasked; this run holds the lock again
        NotTakenOver           // it did not ask, or keep what it got, in time; ended, and this run holds the lock again
    };
    // The first step of a self-update: runs start, which starts the second
    // step with the hand-over's socket open in it (LockHandOver), and
    // passes the lock when the second step asks for it. Until then, or
    // until it gives up waiting, this run keeps what keeps other starts
    // away: the folder's lock, or the lock file where the folder cannot be
    // locked. watch tells whether the started program has ended, and stops
    // it when it has not taken over. Nothing is held afterwards unless the
    // second step did not take over; *error is start's. It has waitMs to
    // ask.
    HandOver handOver(const std::function<bool(QString*)>& start, const LockHandOver::Watch& watch, QString* error,
                      int waitMs = LockHandOver::requestWaitMs);
    // The second step of a self-update: takes what was handed over
    // (HandedOverLock, read from the environment at start-up) when it
    // is this installation's lock, never closing a number that is not, and
    // the rest as at any start, waiting up to waitMs for the first step to
    // end while it is busy. Failed when a first step of ours offered the
    // lock and none came that is this installation's.
    Result acquireAsStepTwo(const QString& installDir, int waitMs);
    bool isHeld() const { return m_Fd.isValid(); }
    bool holdsDirectory() const { return m_DirFd.isValid(); }
    // Takes the lock's name again when the file held was removed or
    // replaced meanwhile (a clean-up of hidden files); false while the name
    // is held by another start, which then finds our session in use, and
    // when the installation's path no longer leads to the folder locked.
    bool reclaim();
    const QString& installDir() const { return m_InstallDir; }
    const QString& errorString() const { return m_Error; }

    // The lock this process holds, or null. Not owned.
    static InstallLock* held();

    // Whether two paths lead to the same existing directory.
    static bool sameDirectory(const QString& a, const QString& b);

private:
    // Takes the directory lock; Held also when it is left out because
    // another user holds it or the filesystem cannot lock folders.
    Result lockDirectory(const QString& installDir, bool* taken);
    // Takes the lock file by its name.
    Result lockNamedFile(const QString& installDir);
    // Makes the locks taken this run's.
    void hold(const QString& installDir);
    // Takes the lock file again after a hand-over that failed.
    void takeBack();

    // The lock file.
    UniqueFd m_Fd;
    // The install directory, locked.
    UniqueFd m_DirFd;
    // The marker of the session temp directory in use, held shared until
    // release().
    UniqueFd m_TempFd;
    QString m_UsedTempDir;
    QString m_InstallDir;
    // The installation folder locked, by identity.
    dev_t m_DirDev = 0;
    ino_t m_DirIno = 0;
    bool m_FolderReplaced = false;
    QString m_Error;
};

#endif // INSTALLLOCK_H
