#ifndef HANDEDOVERLOCK_H
#define HANDEDOVERLOCK_H

#include "uniquefd.h"

#include <QString>

// The second step of a self-update's side of the hand-over: what the first
// step handed over, read from the environment at start-up, and taken as
// this installation's lock only when it is that.
class HandedOverLock
{
public:
    HandedOverLock() = delete;

    // Where earlier releases hand over the lock file's descriptor.
    static const char* const lockFileVariable;

    // Reads and unsets what a first step handed over: the hand-over socket,
    // and the lock file's descriptor that earlier releases pass. Called
    // once, before the program opens any file, so a number named there is
    // still what was handed over.
    static void takeFromEnvironment();
    // How asking the first step for the lock ended.
    enum Requested {
        NotOffered, // no hand-over socket: not started by a first step of ours
        Kept,       // asked and kept
        NotKept     // offered, but nothing came that is this installation's lock
    };
    // What the first step hands over on request, flocked, when it is
    // installDir's: its folder into *directory, or, where the folder could
    // not be locked, its lock file into *lockFile. Both stay invalid unless
    // Kept. The first step's standard error, when it came along, becomes
    // ours once the lock is kept.
    static Requested takeRequested(const QString& installDir, UniqueFd* directory, UniqueFd* lockFile);
    // The lock file handed over, flocked, when it is installDir's lock
    // file; a number that is not is never closed.
    static UniqueFd takeFile(const QString& installDir);
};

#endif // HANDEDOVERLOCK_H
