#include "newupdaterprocess.h"

#include "fdio.h"
#include "processtools.h"

#include <QDebug>
#include <QDir>
#include <QFile>

#include <cstring>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool NewUpdaterProcess::hasEnded()
{
    if (m_Ended || m_Pid <= 0)
        return m_Ended;
    int status = 0;
    const pid_t waited = retryOnEintr([&] { return ::waitpid(pid_t(m_Pid), &status, WNOHANG); });
    if (waited == pid_t(m_Pid)) {
        m_Ended = true;
        m_Status = status;
    } else if (waited < 0 && errno == ECHILD) {
        m_Ended = true;
    }
    return m_Ended;
}

QString NewUpdaterProcess::endCause() const
{
    QString how;
    if (m_Status < 0)
        how = QStringLiteral("its exit status is unknown");
    else if (WIFSIGNALED(m_Status))
        how = QStringLiteral("signal %1, %2")
                  .arg(WTERMSIG(m_Status))
                  .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(m_Status))));
    else
        how = QStringLiteral("exit code %1").arg(WEXITSTATUS(m_Status));
    QString cause = QStringLiteral("The new updater %1 ended before it took over the update (%2)").arg(m_Program, how);
    // Its first line is what a missing library or a crash says.
    const QByteArray written = standardError();
    QString line = QString::fromLocal8Bit(written.left(written.indexOf('\n'))).trimmed();
    for (QChar& c : line) {
        if (!c.isPrint())
            c = QLatin1Char('?');
    }
    if (line.size() > kMaxCauseChars)
        line = line.left(kMaxCauseChars) + QStringLiteral("...");
    if (!line.isEmpty())
        cause += QStringLiteral(": ") + line;
    return cause;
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
