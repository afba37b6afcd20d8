#include "processtools.h"

#include "configuration.h"
#include "fdio.h"

#include <QDebug>
#include <QFile>
#include <QProcess>

#include <vector>

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

void ProcessTools::startQndClient(const QString& dir)
{
    qDebug() << "startQndClient";
    startQndClient_linux(dir + QLatin1Char('/') + Configuration::clientRunScriptName(), dir);
}

void ProcessTools::startQndClient_linux(const QString& path, const QString& dir)
{
    qDebug() << "starting " << path;
    // The updater closes whatever happens; a failed start is only noted.
    if (!QProcess::startDetached(path, QStringList(), dir))
        qDebug() << "Failed to start" << path;
}

bool ProcessTools::startClientUpdater(const QString& dir, const QStringList& arguments, QString* error, int errFd,
                                      qint64* pid)
{
    qDebug() << "startClientUpdater" << dir << arguments;
    QString why;
    const qint64 started = startNewUpdater_linux(dir, arguments, errFd, &why);
    if (error)
        *error = why;
    if (pid)
        *pid = started;
    return started > 0;
}

qint64 ProcessTools::startNewUpdater_linux(const QString& dir, const QStringList& arguments, int errFd, QString* error)
{
    const QString path = dir + QStringLiteral("/update");
    qDebug() << "startNewUpdater_linux" << path;
    if (!QFile::exists(path)) {
        qDebug() << "Failed to find" << path;
        *error = QStringLiteral("Could not start the new updater %1: it does not exist").arg(path);
        return -1;
    }
    qDebug() << "starting" << path;
    const QByteArray program = QFile::encodeName(path);
    QList<QByteArray> texts{program};
    for (const QString& argument : arguments)
        texts << argument.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    // As a detached start: a session of its own, every signal at its
    // default and none blocked, so that it outlives us and our terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, QFile::encodeName(dir).constData());
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = -1;
    // Reports a failed exec (a missing interpreter, say) before it returns.
    const int failed = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed == 0)
        return pid;
    qDebug() << "Failed to start" << path << errnoText(failed);
    *error = QStringLiteral("Could not start the new updater %1: %2").arg(path, errnoText(failed));
    return -1;
}
