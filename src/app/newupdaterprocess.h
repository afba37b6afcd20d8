#ifndef NEWUPDATERPROCESS_H
#define NEWUPDATERPROCESS_H

#include "uniquefd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The second step of a self-update as the first step sees it: started as
// our child with its standard error written into a file of the session's
// temp directory, and watched until it takes the installation over, so that
// one that ends first (a library this machine lacks, a crash) fails the run
// with its cause instead of passing for a success that installed nothing.
class NewUpdaterProcess
{
public:
    // Bounds of what is read back of its standard error.
    static const qint64 kMaxForwardedBytes = 64 * 1024;
    static const int kMaxCauseChars = 500;

    explicit NewUpdaterProcess(const QString& tempDir) : m_TempDir(tempDir) {}
    NewUpdaterProcess(const NewUpdaterProcess&) = delete;
    NewUpdaterProcess& operator=(const NewUpdaterProcess&) = delete;

    // Starts dir's "update" with arguments (ProcessTools); false with
    // *error when it did not start.
    bool start(const QString& dir, const QStringList& arguments, QString* error);
    // Whether it has ended; its status is kept for endCause().
    bool hasEnded();
    // Why the run failed when it ended before taking over: the program, its
    // exit code or signal and the first line of its standard error.
    QString endCause() const;
    // What it wrote to standard error so far, at most kMaxForwardedBytes.
    QByteArray standardError() const;
    // Writes that to our own standard error, where the second step writes
    // too once it has taken over.
    void forwardStandardError() const;

private:
    QString m_TempDir;
    QString m_Program;
    UniqueFd m_Error;
    qint64 m_Pid = -1;
    bool m_Ended = false;
    // -1: ended, but another waiter took its status.
    int m_Status = -1;
};

#endif // NEWUPDATERPROCESS_H
