#include "digestprefetch.h"

#include "support/fifodeadline.h"
#include "support/openwatch.h"
#include "support/testfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st;
}

QByteArray sha512(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512);
}

class DigestPrefetchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid() && outside.isValid());
        install = root.filePath(QStringLiteral("install"));
        temp = root.filePath(QStringLiteral("temp"));
        ASSERT_TRUE(QDir().mkpath(install) && QDir().mkpath(temp));
    }
    QString at(const QString& name) const { return install + QLatin1Char('/') + name; }
    // The digest kept for the file name leads to, or empty.
    QByteArray digestOf(const DigestPrefetch& prefetch, const QString& path) const
    {
        QByteArray digest;
        return prefetch.find(statOf(path), &digest) ? digest : QByteArray();
    }

    QTemporaryDir root;
    QTemporaryDir outside;
    QString install;
    QString temp;
};

// What is digested is what a check would read, reached as the reader reaches
// it: every name of one file leads to one digest (Qt's SHA-512 of its
// bytes), a file of an unlisted size is not read, a fifo is never opened,
// nothing outside the root is opened, and a folder or a missing name is
// passed over. Run on several threads and on one.
TEST_F(DigestPrefetchTest, DigestsWhatAChecksWouldReadAndNothingElse)
{
    const QByteArray one = randomBytes(3 << 20, 1), two = randomBytes(70000, 2), three = randomBytes(5, 3);
    ASSERT_TRUE(writeAllMakingDirs(at("lib/one"), one));
    ASSERT_TRUE(writeAllMakingDirs(at("lib/copy"), one)); // same bytes, a file of its own
    ASSERT_TRUE(writeAllMakingDirs(at("watched/two"), two));
    ASSERT_TRUE(writeAllMakingDirs(at("three"), three));
    ASSERT_TRUE(writeAllMakingDirs(at("empty"), QByteArray()));
    ASSERT_TRUE(QFile::link(QStringLiteral("lib/one"), at("linked")));
    ASSERT_EQ(::link(QFile::encodeName(at("lib/one")).constData(), QFile::encodeName(at("hard")).constData()), 0);
    ASSERT_TRUE(writeAllMakingDirs(outside.filePath("secret"), one));
    ASSERT_TRUE(QFile::link(outside.filePath("secret"), at("out")));
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("watched/fifo")).constData(), 0644), 0);
    ASSERT_TRUE(QDir().mkpath(at("folder")));

    for (const int threads : {0, 1}) {
        SCOPED_TRACE(threads);
        DigestPrefetch prefetch;
        for (const char* name : {"lib/one", "lib/copy", "linked", "hard", "out", "folder", "missing"})
            prefetch.add(install, at(name), quint64(one.size()));
        prefetch.add(install, at("three"), 99);
        prefetch.add(install, at("three"), 5);        // a patch's base of another size
        prefetch.add(install, at("watched/two"), 12); // listed at another size
        prefetch.add(install, at("watched/fifo"), 0);
        prefetch.add(install, at("empty"), 0);
        OpenWatch watch(at("watched"));
        OpenWatch watchOutside(outside.path());
        ASSERT_TRUE(watch.isValid() && watchOutside.isValid());
        const FifoDeadline deadline({at("watched/fifo")}, 20000);
        // Each listed name at its largest size, whether it is there or not.
        const quint64 pending = prefetch.pendingBytes();
        EXPECT_EQ(pending, 7 * quint64(one.size()) + 99 + 12);
        QList<QPair<quint64, quint64>> reports;
        prefetch.run(threads, [&](quint64 done, quint64 total) { reports.append({done, total}); });
        // The bytes read are reported as they are read, the large files a
        // part at a time, each report a thousandth further than the last.
        EXPECT_GE(reports.size(), 6);
        for (int i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].second, pending);
            if (i > 0) {
                EXPECT_GT(reports[i].first * 1000 / pending, reports[i - 1].first * 1000 / pending);
            }
        }
        EXPECT_GE(reports.last().first, 2 * quint64(one.size()));
        EXPECT_LE(reports.last().first, 2 * quint64(one.size()) + 5);

        EXPECT_EQ(watch.reads(), 0);
        EXPECT_EQ(watch.entryOpens(), 1); // two, opened to learn its size
        EXPECT_EQ(watchOutside.opens(), 0);
        EXPECT_EQ(prefetch.digestCount(), 4); // one (under three names), copy, three, empty
        for (const char* name : {"lib/one", "lib/copy", "linked", "hard"})
            EXPECT_EQ(digestOf(prefetch, at(name)), sha512(one)) << name;
        EXPECT_EQ(digestOf(prefetch, at("three")), sha512(three));
        EXPECT_EQ(digestOf(prefetch, at("empty")), sha512(QByteArray()));
        EXPECT_TRUE(digestOf(prefetch, at("watched/two")).isEmpty());
        EXPECT_TRUE(digestOf(prefetch, outside.filePath("secret")).isEmpty());
    }
}

// A digest belongs to the file as it was read: once the file is written
// (here with the same size), its identity is another and the check reads it
// again.
TEST_F(DigestPrefetchTest, FileWrittenAfterItsDigestHasNone)
{
    const QByteArray before = randomBytes(4096, 4);
    ASSERT_TRUE(writeAllMakingDirs(at("a"), before));
    // An older time than any write below can give.
    const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(at("a")).constData(), past, 0), 0);
    DigestPrefetch prefetch;
    prefetch.add(install, at("a"), 4096);
    prefetch.run();
    ASSERT_EQ(digestOf(prefetch, at("a")), sha512(before));
    ASSERT_TRUE(writeAll(at("a"), randomBytes(4096, 5)));
    EXPECT_TRUE(digestOf(prefetch, at("a")).isEmpty());
}

// From a product ini: the files its digest checks would read, each at the
// sizes its lines give ("i:" in the installation, "t:" in the temp
// directory); lines checked by signature, lines of other shapes, names
// leaving the root and the command and delete groups read nothing.
TEST_F(DigestPrefetchTest, IniGivesTheFilesItsDigestChecksRead)
{
    const QByteArray h = QByteArray(128, 'a');
    const QByteArray packed = "[c]\na.gz=" + h + "::3::" + h + "::6::bin/a\n";
    const QStringList packedFiles = {"i:bin/a:6", "t:a.gz:3", "t:bin/a:6"};
    const struct
    {
        const char* label;
        QByteArray lines;
        bool updaterRun;
        QStringList files;    // made with these sizes
        QStringList digested; // those of them read
    } rows[] = {
        {"whole file", "[c]\nbin/a=" + h + "::6\n", false, {"i:bin/a:6", "t:bin/a:6"}, {"i:bin/a:6", "t:bin/a:6"}},
        {"whole file of another size", "[c]\nbin/a=" + h + "::6\n", false, {"i:bin/a:7", "t:bin/a:5"}, {}},
        {"packed file", packed, false, packedFiles, {"i:bin/a:6", "t:a.gz:3"}},
        {"packed file, updater run", packed, true, packedFiles, packedFiles},
        {"packed file at its patch's base size",
         packed + "bin/a_patch_=" + h + "::2::" + h + "::5::bin/a\n",
         false,
         {"i:bin/a:5", "t:bin/a_patch_:2"},
         {"i:bin/a:5", "t:bin/a_patch_:2"}},
        {"patch of a whole-file line or of another group",
         "[c]\nbin/a=" + h + "::6\nbin/a_patch_=" + h + "::2::" + h + "::5::bin/a\n[d]\nx_patch_=" + h + "::2::" + h
             + "::5::bin/a\n",
         false,
         {"i:bin/a:5", "t:bin/a_patch_:2", "t:x_patch_:2"},
         {}},
        {"checked by signature", "[c]\nbin/a=::6\nb.gz=::3::::6::b\n", false, {"i:bin/a:6", "t:b.gz:3", "i:b:6"}, {}},
        {"other shapes and values",
         "[c]\na=" + h + "::6::x\nb=" + h + "::big\nc_patch_=" + h + "::1::" + h + "::6\n",
         false,
         {"i:a:6", "i:b:3", "t:c_patch_:1"},
         {}},
        {"command and delete groups", "[delete]\na=1\n[preinstall]\nb=linux64\n", false, {"i:a:1", "t:b:7"}, {}},
    };
    const QString iniPath = root.filePath(QStringLiteral("listed.ini"));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        for (const QString& dir : {install, temp})
            ASSERT_TRUE(QDir(dir).removeRecursively() && QDir().mkpath(dir));
        const auto path = [this](const QString& file) {
            return (file.startsWith("i:") ? install : temp) + QLatin1Char('/') + file.section(':', 1, 1);
        };
        for (const QString& file : row.files)
            ASSERT_TRUE(writeAllMakingDirs(path(file), randomBytes(file.section(':', 2).toInt(), 6)));
        ASSERT_TRUE(writeAll(iniPath, row.lines));
        QSettings ini(iniPath, QSettings::IniFormat);
        DigestPrefetch prefetch;
        prefetch.addIniFiles(ini, install, temp, row.updaterRun);
        prefetch.run();
        QStringList digested;
        for (const QString& file : row.files) {
            if (!digestOf(prefetch, path(file)).isEmpty())
                digested << file;
        }
        EXPECT_EQ(digested, row.digested);
    }
}

} // namespace
