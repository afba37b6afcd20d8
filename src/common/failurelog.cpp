#include "failurelog.h"

#include "fdio.h"

#include <QDir>

#include <cerrno>
#include <cstring>

namespace {

const char kFailureCategory[] = "qnd.failure";

// A write that failed for want of room under the temp path is the temp
// folder's to blame, not the installation's or the server's: said so first,
// since nothing else in the cause names the temp folder as such. The folder
// that is full is the one of the last path named before the reason.
QString namingAFullTempFolder(const QString& cause)
{
    const QString temp = QDir::cleanPath(QDir::tempPath());
    int reason = cause.indexOf(errnoText(ENOSPC));
    if (reason < 0)
        reason = cause.indexOf(errnoText(EDQUOT));
    if (reason < 0 || temp.isEmpty())
        return cause;
    int path = -1;
    for (int i = reason - 1; i >= 0 && path < 0; --i) {
        const QChar before = i > 0 ? cause.at(i - 1) : QLatin1Char(' ');
        if (cause.at(i) == QLatin1Char('/') && (before.isSpace() || before == QLatin1Char('\'')))
            path = i;
    }
    if (path < 0 || !cause.midRef(path).startsWith(temp + QLatin1Char('/')))
        return cause;
    return QStringLiteral("The temp folder %1 is full: %2").arg(temp, cause);
}

} // namespace

Q_LOGGING_CATEGORY(lcFailure, kFailureCategory)

bool isFailureCategory(const char* category)
{
    return category && std::strcmp(category, kFailureCategory) == 0;
}

void logUpdateFailed(const QString& cause)
{
    // One line, whatever the cause holds: a reader of standard error takes
    // the last line for the whole story.
    QString line = namingAFullTempFolder(cause).simplified();
    if (line.isEmpty())
        line = QStringLiteral("the update ended early and gave no cause; the log file has the details");
    qCWarning(lcFailure).noquote() << "Update failed:" << line;
}
