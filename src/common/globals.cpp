#include "globals.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

QString updateBaseUrl;

const QString logTimestampFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz");

const QString forceUpdateFileNames[2] = {QStringLiteral("qnd_force_update"), QStringLiteral("qnd_force_update_check")};

QObject* mainWindowInstance = nullptr;

namespace {

// Pool threads read it while a test may set it.
QBasicMutex appDirForTestsLock;
QString appDirForTests;

} // namespace

QString applicationDirPath()
{
    {
        const QMutexLocker locked(&appDirForTestsLock);
        if (!appDirForTests.isEmpty())
            return appDirForTests;
    }
    return QCoreApplication::applicationDirPath();
}

void setApplicationDirPathForTests(const QString& dir)
{
    const QMutexLocker locked(&appDirForTestsLock);
    appDirForTests = dir;
}
