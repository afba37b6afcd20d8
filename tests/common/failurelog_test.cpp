#include "failurelog.h"

#include "support/qtmessages.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The last line of a failed run is one warning of the failure category,
// with the cause as the user was shown it, on one line; a run never ends
// with a bare "Update failed". A write that found no room in the temp
// folder names the temp folder as full; one that found none elsewhere (the
// installation) does not blame it.
TEST(FailureLogTest, UpdateFailedIsOneWarningWithItsCause)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString t = QFileInfo(temp.path()).canonicalFilePath();
    const bool hadTemp = qEnvironmentVariableIsSet("TMPDIR");
    const QByteArray saved = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(t));
    const QString full = QStringLiteral("The temp folder %1 is full: ").arg(t);
    const struct
    {
        QString cause;
        QString line; // after "warning: Update failed: "
    } rows[] = {
        {QStringLiteral("Could not verify the product ini file. Aborting"),
         QStringLiteral("Could not verify the product ini file. Aborting")},
        {QStringLiteral("Unable to create temp directory.\n/tmp/quendrail_temp_7: Read-only file system\n"),
         QStringLiteral("Unable to create temp directory. /tmp/quendrail_temp_7: Read-only file system")},
        {QString(), QStringLiteral("the update ended early and gave no cause; the log file has the details")},
        {QStringLiteral("Could not write '%1/quendrail_temp_1/a': No space left on device").arg(t),
         full + QStringLiteral("Could not write '%1/quendrail_temp_1/a': No space left on device").arg(t)},
        {QStringLiteral("Unable to create temp directory.\n%1/quendrail_temp_1: it cannot be marked: Disk quota "
                        "exceeded")
             .arg(t),
         full
             + QStringLiteral("Unable to create temp directory. %1/quendrail_temp_1: it cannot be marked: Disk quota "
                              "exceeded")
                   .arg(t)},
        {QStringLiteral("Unable to create temp directory.\n%1/quendrail_temp_1: the installation lock /i/.qnd-lock "
                        "cannot list it: No space left on device")
             .arg(t),
         QStringLiteral("Unable to create temp directory. %1/quendrail_temp_1: the installation lock /i/.qnd-lock "
                        "cannot list it: No space left on device")
             .arg(t)},
        {QStringLiteral("Could not write '/i/a': No space left on device"),
         QStringLiteral("Could not write '/i/a': No space left on device")},
        {QStringLiteral("Could not write '%1/a': Permission denied").arg(t),
         QStringLiteral("Could not write '%1/a': Permission denied").arg(t)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line.toStdString());
        QtMessageCapture messages;
        logUpdateFailed(row.cause);
        EXPECT_EQ(QtMessageCapture::lines(), QStringList{QStringLiteral("warning: Update failed: ") + row.line});
    }
    if (hadTemp)
        qputenv("TMPDIR", saved);
    else
        qunsetenv("TMPDIR");
}

} // namespace
