#ifndef PROCESSTOOLS_H
#define PROCESSTOOLS_H

#include <QString>
#include <QStringList>

// Starts what takes over when a session has finished: the client's run
// script, detached, so that it outlives the updater, which closes right
// after; or the new updater (NewUpdaterFolder says where it runs from), as
// our child in a session of its own, which NewUpdaterProcess watches until
// it takes the installation over, and ends when it does not.
class ProcessTools
{
public:
    ProcessTools() = delete;

    static void startQndClient(const QString& dir);
    // False, with the reason in *error when given, when nothing was started.
    // errFd, when given, becomes the new updater's standard error; *pid is
    // its process, our child, whose end the caller may wait for.
    static bool startClientUpdater(const QString& dir, const QStringList& arguments, QString* error = nullptr,
                                   int errFd = -1, qint64* pid = nullptr);

private:
    static void startQndClient_linux(const QString& path, const QString& dir);
    // The process started, or -1 with *error.
    static qint64 startNewUpdater_linux(const QString& dir, const QStringList& arguments, int errFd, QString* error);
};

#endif // PROCESSTOOLS_H
