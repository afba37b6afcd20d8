#ifndef NEWUPDATERPROCESS_H
#define NEWUPDATERPROCESS_H

#include "uniquefd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// The second step of a self-update as the first step sees it: started as
// our child with its standard error written into a file of the session's
// temp directory, and watched until it takes the installation over, so that
// one that ends first (a library this machine lacks, a crash) or never takes
// over (hung, or gone quiet) fails the run with its cause instead of passing
// for a success that installed nothing.
class NewUpdaterProcess
{
public:
    // Bounds of what is read back of its standard error.
    static const qint64 kMaxForwardedBytes = 64 * 1024;
    static const int kMaxCauseChars = 500;

    explicit NewUpdaterProcess(const QString& tempDir) : m_TempDir(tempDir) {}
    // Stops what is still running of one that never took over.
    ~NewUpdaterProcess();
    NewUpdaterProcess(const NewUpdaterProcess&) = delete;
    NewUpdaterProcess& operator=(const NewUpdaterProcess&) = delete;

    // Starts dir's "update" with arguments (ProcessTools); false with
    // *error when it did not start.
    bool start(const QString& dir, const QStringList& arguments, QString* error);
    // Whether it has ended; its status is kept for endCause(). It stays a
    // zombie until stop() or takenOver(), so that its process group, which
    // its number names, cannot be another's meanwhile.
    bool hasEnded();
    // Ends it and every process it started in its session (it runs in one
    // of its own), and waits for it: a failed hand-over leaves nothing
    // running.
    void stop();
    // It has the installation: from here on it is on its own.
    void takenOver();
    // Why the run failed when it ended before taking over: the program, its
    // exit code or signal and the first line of its standard error.
    QString endCause() const;
    // Why the run failed when it was still running, or had not answered,
    // after waitSeconds: the program and the first line it wrote.
    QString notTakenOverCause(int waitSeconds) const;
    // What it wrote to standard error so far, at most kMaxForwardedBytes.
    QByteArray standardError() const;
    // Writes that to our own standard error, where the second step writes
    // too once it has taken over.
    void forwardStandardError() const;

private:
    // ": " and the first line of what it wrote, bounded and printable, or
    // nothing when it wrote nothing.
    QString firstErrorLine() const;

    QString m_TempDir;
    QString m_Program;
    UniqueFd m_Error;
    qint64 m_Pid = -1;
    bool m_Ended = false;
    // Set with m_Ended: exited with m_ExitCode, or killed by m_Signal; both
    // -1 when another waiter took its status.
    int m_ExitCode = -1;
    int m_Signal = -1;
    bool m_Reaped = false;
};

#endif // NEWUPDATERPROCESS_H
