#include "processtools.h"

#include "support/qtmessages.h"
#include "support/testfiles.h"
#include "support/waitfor.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The started programs report their working directory and arguments, one a
// line, into "report" beside them; the rename makes the report appear whole.
const QByteArray kReporter = "{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > report.part\n"
                             "mv report.part report\n";

class ProcessToolsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = QDir(dir.path()).canonicalPath();
    }

    QByteArray waitForReport() const
    {
        QFile report(path + "/report");
        if (!waitFor([&] { return report.exists(); }))
            return "<no report>";
        report.open(QIODevice::ReadOnly);
        return report.readAll();
    }
    bool logged(const QString& text) const
    {
        for (const QString& line : QtMessageCapture::lines())
            if (line.contains(text))
                return true;
        return false;
    }

    QtMessageCapture capture;
    QTemporaryDir dir;
    QString path;
};

// Started as a child of ours, so that its end can be told, and yet detached
// as a program that outlives us: a session of its own, no signal blocked,
// its standard error where it was asked to write it.
TEST_F(ProcessToolsTest, NewUpdaterStartsInItsDirectoryWithEveryArgumentIntact)
{
    // Read by builtins before any child: a shell blocks signals while it
    // waits for one.
    ASSERT_TRUE(writeScript(path + "/update",
                            "while IFS= read -r l; do case \"$l\" in Sig[BI]*) echo \"$l\" >&2;; esac; done "
                            "< /proc/$$/status\nread -r pid comm state ppid pgrp sid rest < /proc/$$/stat\n"
                            "echo \"session $sid\" >&2\n"
                                + kReporter + "exit 3\n"));
    const QString errPath = path + "/stderr";
    const int errFd = ::open(QFile::encodeName(errPath).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
    qint64 pid = -1;
    QString error;
    ASSERT_TRUE(ProcessTools::startClientUpdater(path, {"--clientupdate", "client_linux_amd64", "1234", "3.0 beta *"},
                                                 &error, errFd, &pid))
        << error.toStdString();
    ::close(errFd);
    EXPECT_EQ(waitForReport(),
              (path + "\n[--clientupdate]\n[client_linux_amd64]\n[1234]\n[3.0 beta *]\n").toLocal8Bit());
    EXPECT_TRUE(logged("starting"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid_t(pid), &status, 0), pid_t(pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    const QByteArray written = readAll(errPath);
    EXPECT_TRUE(written.contains("session " + QByteArray::number(pid))) << written.constData();
    // Of the standard signals (1 to 31) none is blocked or ignored; the C
    // library keeps a few above them for itself.
    for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
        const int at = written.indexOf(field);
        ASSERT_GE(at, 0) << written.constData();
        bool ok = false;
        const qulonglong mask = written.mid(at + int(strlen(field)), 16).toULongLong(&ok, 16);
        EXPECT_TRUE(ok);
        EXPECT_EQ(mask & 0x7fffffffu, 0u) << field << written.constData();
    }
}

TEST_F(ProcessToolsTest, ClientRunScriptStartsInInstallDirectoryWithoutArguments)
{
    ASSERT_TRUE(writeScript(path + "/qndclient_runscript.sh", kReporter));
    ProcessTools::startQndClient(path);
    EXPECT_EQ(waitForReport(), (path + "\n").toLocal8Bit());
}

// Whatever is missing or unusable, the call returns and nothing is run.
TEST_F(ProcessToolsTest, MissingOrUnusableProgramsStartNothing)
{
    ProcessTools::startClientUpdater(path, {"--clientupdate"});
    EXPECT_TRUE(logged("Failed to find"));

    ProcessTools::startQndClient(path);
    EXPECT_TRUE(logged("starting "));

    // Present but not executable, and a directory in the program's place.
    QFile plain(path + "/qndclient_runscript.sh");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\ntouch report\n");
    plain.close();
    ProcessTools::startQndClient(path);
    ASSERT_TRUE(QDir(path).mkdir("update"));
    ProcessTools::startClientUpdater(path, {});

    EXPECT_EQ(QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList({"qndclient_runscript.sh", "update"}));
    EXPECT_TRUE(logged("Failed to start"));
}

} // namespace
