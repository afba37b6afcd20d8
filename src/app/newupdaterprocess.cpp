#include "newupdaterprocess.h"

#include "fdio.h"
#include "processtools.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long stop() waits for the processes it killed to be gone.
const qint64 kStopWaitMs = 5000;

// Whether a process of group pgid runs (a zombie has ended), from the
// kernel's process list.
bool groupRuns(pid_t pgid)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        entry.toInt(&number);
        QByteArray stat;
        const UniqueFd fd(openRetrying(QFile::encodeName(QStringLiteral("/proc/%1/stat").arg(entry)).constData(),
                                       O_RDONLY | O_CLOEXEC));
        if (!number || !fd.isValid() || !readAllAt(fd.get(), 4096, &stat))
            continue;
        // "pid (name) state ppid pgrp ...": the name may hold anything.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == pgid && fields[0] != "Z" && fields[0] != "X")
            return true;
    }
    return false;
}

} // namespace

bool NewUpdaterProcess::start(const QString& dir, const QStringList& arguments, QString* error)
{
    m_Program = dir + QStringLiteral("/update");
    // A fresh name of its own: the new updater's own files lie in the same
    // directory, and none of them may be taken for it.
    QByteArray name = QFile::encodeName(QDir(m_TempDir).filePath(QStringLiteral(".qnd-updater-stderr.XXXXXX")));
    m_Error.reset(::mkostemp(name.data(), O_CLOEXEC | O_APPEND));
    if (!m_Error.isValid())
        qWarning() << "Cannot keep the new updater's standard error in" << m_TempDir << errnoText();
    return ProcessTools::startClientUpdater(dir, arguments, error, m_Error.get(), &m_Pid);
}

NewUpdaterProcess::~NewUpdaterProcess()
{
    if (!m_Reaped)
        stop();
}

bool NewUpdaterProcess::hasEnded()
{
    if (m_Ended || m_Pid <= 0)
        return m_Ended;
    // Seen, not reaped: its number stays its own until stop() has ended
    // the rest of its group.
    siginfo_t info{};
    const int waited = retryOnEintr([&] { return ::waitid(P_PID, id_t(m_Pid), &info, WEXITED | WNOHANG | WNOWAIT); });
    if (waited == 0 && info.si_pid == pid_t(m_Pid)) {
        m_Ended = true;
        if (info.si_code == CLD_EXITED)
            m_ExitCode = info.si_status;
        else
            m_Signal = info.si_status;
    } else if (waited < 0 && errno == ECHILD) {
        m_Ended = true;
        m_Reaped = true;
    }
    return m_Ended;
}

void NewUpdaterProcess::stop()
{
    if (m_Pid <= 0 || m_Reaped)
        return;
    hasEnded();
    // Its session's group bears its number; while it is not reaped, no
    // other group can. What it started lives on in that group after it.
    if (::kill(-pid_t(m_Pid), SIGKILL) == 0) {
        qDebug() << "Stopped the new updater" << m_Program << "and what it started";
        // A signal is delivered in its own time: the run reports only once
        // nothing of it runs any more.
        QElapsedTimer waited;
        waited.start();
        while (groupRuns(pid_t(m_Pid)) && waited.elapsed() < kStopWaitMs)
            ::usleep(10 * 1000);
    }
    retryOnEintr([&] { return ::waitpid(pid_t(m_Pid), nullptr, 0); });
    m_Ended = true;
    m_Reaped = true;
}

void NewUpdaterProcess::takenOver()
{
    // Reaped when it has ended already; a live one is adopted by init once
    // we exit.
    if (m_Ended && !m_Reaped)
        retryOnEintr([&] { return ::waitpid(pid_t(m_Pid), nullptr, WNOHANG); });
    m_Reaped = true;
}

QString NewUpdaterProcess::endCause() const
{
    QString how;
    if (m_Signal >= 0)
        how = QStringLiteral("signal %1, %2").arg(m_Signal).arg(QString::fromLocal8Bit(::strsignal(m_Signal)));
    else if (m_ExitCode >= 0)
        how = QStringLiteral("exit code %1").arg(m_ExitCode);
    else
        how = QStringLiteral("its exit status is unknown");
    return QStringLiteral("The new updater %1 ended before it took over the update (%2)").arg(m_Program, how)
        + firstErrorLine();
}

QString NewUpdaterProcess::notTakenOverCause(int waitSeconds) const
{
    return QStringLiteral("The new updater %1 did not take over the update within %2 s").arg(m_Program).arg(waitSeconds)
        + firstErrorLine();
}

QString NewUpdaterProcess::firstErrorLine() const
{
    // Its first line is what a missing library or a crash says; a text
    // without a line break is taken as it is.
    const QByteArray written = standardError();
    const int lineEnd = written.indexOf('\n');
    QString line = QString::fromLocal8Bit(lineEnd < 0 ? written : written.left(lineEnd)).trimmed();
    for (QChar& c : line) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    if (line.size() > kMaxCauseChars)
        line = line.left(kMaxCauseChars) + QStringLiteral("...");
    return line.isEmpty() ? QString() : QStringLiteral(": ") + line;
}

QByteArray NewUpdaterProcess::standardError() const
{
    QByteArray bytes;
    if (!m_Error.isValid())
        return bytes;
    bytes.resize(int(kMaxForwardedBytes));
    bytes.truncate(int(qMax<qint64>(readFullyAt(m_Error.get(), bytes.data(), kMaxForwardedBytes, 0), 0)));
    return bytes;
}

void NewUpdaterProcess::forwardStandardError() const
{
    const QByteArray bytes = standardError();
    if (!bytes.isEmpty())
        writeFully(STDERR_FILENO, bytes.constData(), bytes.size());
}
