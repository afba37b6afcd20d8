#include "folderlock.h"

#include "fdio.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>

bool FolderLock::take(const QString& dir, const std::function<void(const QString&)>& progress, QString* error)
{
    m_Fd = UniqueFd(openRetrying(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (m_Fd.isValid() && ::flock(m_Fd.get(), LOCK_EX | LOCK_NB) == 0)
        return true;
    if (m_Fd.isValid() && errno == EWOULDBLOCK) {
        if (progress)
            progress(QStringLiteral("waiting for another qnd_publish run into %1 to end").arg(dir));
        if (retryOnEintr([&] { return ::flock(m_Fd.get(), LOCK_EX); }) == 0)
            return true;
    }
    *error = QStringLiteral("cannot lock %1 against other publishing runs: %2").arg(dir, errnoText());
    return false;
}
