#ifndef QND_PUBLISH_FOLDERLOCK_H
#define QND_PUBLISH_FOLDERLOCK_H

#include "uniquefd.h"

#include <QString>

#include <functional>

// Runs into one folder take turns: publishes into one OUT, so that what a
// run checks against OUT (the carry rule, a version never rewritten, the
// key) still holds when it moves its tree into place, and reply writes into
// one versions folder, so that no run reads the reply while another changes
// it. The lock is on the folder itself, which no server lists, and ends with
// the process however it ends.
class FolderLock
{
public:
    // Waits for a run that holds dir, telling progress so; false with the
    // reason in *error when dir cannot be locked.
    bool take(const QString& dir, const std::function<void(const QString&)>& progress, QString* error);

private:
    UniqueFd m_Fd;
};

#endif // QND_PUBLISH_FOLDERLOCK_H
