#include "installlock.h"

#include "handedoverlock.h"
#include "lockhandover.h"
#include "sessiontempdir.h"

#include "globals.h"
#include "support/testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whatever lies at the lock's name, the lock is held only through a private
// regular file of this user that nobody else holds; everything else is
// refused without following, blocking or changing anything.
TEST(InstallLock, HeldOnlyThroughAPrivateRegularFileNobodyElseHolds)
{
    struct Row
    {
        const char* name;
        std::function<bool(const QString& lockPath, const QString& outside)> make;
        InstallLock::Result result;
        const char* error;
        bool needsRoot;
    };
    const Row rows[] = {
        {"missing", [](const QString&, const QString&) { return true; }, InstallLock::Held, "", false},
        {"left by a killed run",
         [](const QString& p, const QString&) {
             return writeAll(p, "") && QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner);
         },
         InstallLock::Held, "", false},
        {"a link", [](const QString& p, const QString& o) { return QFile::link(o, p); }, InstallLock::Failed,
         "Cannot open the installation lock", false},
        {"a directory", [](const QString& p, const QString&) { return QDir().mkdir(p); }, InstallLock::Failed,
         "Cannot open the installation lock", false},
        {"a fifo", [](const QString& p, const QString&) { return ::mkfifo(QFile::encodeName(p), 0600) == 0; },
         InstallLock::Failed, "not a regular file", false},
        // A routine "chmod -R a+rX" or "chmod -R 755" on the installation:
        // made private again and held.
        {"open to others",
         [](const QString& p, const QString&) { return writeAll(p, "") && ::chmod(QFile::encodeName(p), 0644) == 0; },
         InstallLock::Held, "", false},
        {"executable and open to others",
         [](const QString& p, const QString&) { return writeAll(p, "") && ::chmod(QFile::encodeName(p), 0755) == 0; },
         InstallLock::Held, "", false},
        {"another user's",
         [](const QString& p, const QString&) {
             return writeAll(p, "") && ::chmod(QFile::encodeName(p), 0600) == 0
                 && ::chown(QFile::encodeName(p), 65534, 65534) == 0;
         },
         InstallLock::Failed, "owned by another user, nobody (uid 65534)", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        QTemporaryDir install, outside;
        const QString lockPath = install.filePath(installLockFileName);
        const QString outsideFile = outside.filePath("victim");
        ASSERT_TRUE(writeAll(outsideFile, "keep"));
        ASSERT_TRUE(row.make(lockPath, outsideFile));
        InstallLock lock;
        EXPECT_EQ(lock.acquire(install.path()), row.result);
        EXPECT_EQ(lock.isHeld(), row.result == InstallLock::Held);
        EXPECT_TRUE(lock.errorString().contains(row.error)) << lock.errorString().toStdString();
        EXPECT_EQ(readAll(outsideFile), "keep");
        if (row.result == InstallLock::Held) {
            EXPECT_EQ(InstallLock::held(), &lock);
            struct stat info;
            ASSERT_EQ(::stat(QFile::encodeName(lockPath), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);
        }
    }
    EXPECT_EQ(InstallLock::held(), nullptr);
}

// flock belongs to an open file: a second holder, in this process or
// another, finds the lock busy until the first lets go, and a killed holder
// lets go with its process.
TEST(InstallLock, SecondHolderIsBusyUntilTheFirstLetsGo)
{
    QTemporaryDir install;
    InstallLock first, second;
    ASSERT_EQ(first.acquire(install.path()), InstallLock::Held);
    EXPECT_EQ(second.acquire(install.path()), InstallLock::Busy);
    EXPECT_TRUE(second.errorString().isEmpty());
    first.release();
    EXPECT_EQ(InstallLock::held(), nullptr);
    EXPECT_EQ(second.acquire(install.path()), InstallLock::Held);
    second.release();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(QFile::encodeName(install.filePath(installLockFileName)), O_RDWR);
        ::flock(fd, LOCK_EX);
        ::pause();
        ::_exit(0);
    }
    InstallLock third;
    for (int i = 0; i < 500 && third.acquire(install.path()) == InstallLock::Held; ++i) {
        third.release();
        ::usleep(10000);
    }
    EXPECT_EQ(third.acquire(install.path()), InstallLock::Busy);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(third.acquire(install.path()), InstallLock::Held);
}

// Whether a process of another release, which knows only the lock file,
// could take it now.
bool lockFileFree(const QString& installDir)
{
    const int fd = ::open(QFile::encodeName(QDir(installDir).filePath(installLockFileName)), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

// Whether a start could take the folder's own lock now.
bool folderFree(const QString& dir)
{
    const int fd = ::open(QFile::encodeName(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// What fd is open on, so that a number closed and opened again for
// something else is not taken for the same open.
std::pair<dev_t, ino_t> openFile(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 ? std::make_pair(info.st_dev, info.st_ino) : std::make_pair(dev_t(0), ino_t(0));
}

// The first step of a self-update lets the lock file go before it starts the
// second, which takes it by its name once it holds the folder, and leaves it
// only a socket. The folder's lock passes when the second step
// asks for it, without a moment in which another start could take it.
TEST(InstallLock, HandedOverLockIsHeldWithoutAGapByTheProgramStarted)
{
    QTemporaryDir install;
    InstallLock starter, started, other;
    ASSERT_EQ(starter.acquire(install.path()), InstallLock::Held);
    ASSERT_TRUE(SessionTempDir::note(starter, install.filePath(QStringLiteral("t"))));
    InstallLock::Result result = InstallLock::Failed;
    std::thread stepTwo;
    QString error;
    int idled = 0;
    LockHandOver::Watch watch;
    watch.ended = [] { return false; };
    watch.idle = [&] { ++idled; };
    EXPECT_EQ(starter.handOver(
                  [&](QString*) {
                      const int fd = qEnvironmentVariableIntValue(LockHandOver::handOverVariable);
                      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
                      EXPECT_TRUE(lockFileFree(install.path()));
                      // What the started program sees: its own number of the same
                      // socket, named in its environment.
                      qputenv(LockHandOver::handOverVariable, QByteArray::number(::dup(fd)));
                      HandedOverLock::takeFromEnvironment();
                      stepTwo = std::thread([&] {
                          // Asks a while after its start: the first step's window
                          // paints meanwhile.
                          ::usleep(200 * 1000);
                          result = started.acquireAsStepTwo(install.path(), 0);
                      });
                      return true;
                  },
                  watch, &error),
              InstallLock::TakenOver);
    stepTwo.join();
    EXPECT_GT(idled, 1);
    EXPECT_FALSE(qEnvironmentVariableIsSet(LockHandOver::handOverVariable));
    EXPECT_FALSE(starter.isHeld());
    EXPECT_FALSE(starter.holdsDirectory());
    ASSERT_EQ(result, InstallLock::Held);
    EXPECT_TRUE(started.holdsDirectory());
    EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);
    EXPECT_EQ(SessionTempDir::listed(started), QStringList{install.filePath(QStringLiteral("t"))});
    started.release();
    EXPECT_EQ(other.acquire(install.path()), InstallLock::Held);
}

// A second step that does not take the installation over has installed
// nothing: it failed to start, ended before it asked, never asked (a hung
// program, or one that let its end of the socket go and lives on), or asked
// and never answered. Whatever runs of it is stopped before the first step
// takes its lock back, here what it held of the lock file; the first step
// then holds both locks to report the failure, and no start comes in
// between.
TEST(InstallLock, StepTwoThatDoesNotTakeOverIsStoppedAndLeavesTheLockWithTheFirstStep)
{
    enum Does { CannotStart, Ends, LetsGoAndLivesOn, AsksAndGoes, HoldsTheLockFileAndNeverAsks };
    const struct
    {
        const char* name;
        Does does;
        InstallLock::HandOver outcome;
    } rows[] = {
        {"cannot start", CannotStart, InstallLock::NotStarted},
        {"ends", Ends, InstallLock::EndedBeforeTakingOver},
        {"closes the socket and lives on", LetsGoAndLivesOn, InstallLock::NotTakenOver},
        {"asks and goes without an answer", AsksAndGoes, InstallLock::NotTakenOver},
        {"holds the lock file by its name and never asks", HoldsTheLockFileAndNeverAsks, InstallLock::NotTakenOver},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir install;
        InstallLock starter, other;
        ASSERT_EQ(starter.acquire(install.path()), InstallLock::Held);
        LockHandOver::Watch watch;
        bool started = false;
        int stops = 0;
        int foreign = -1;
        watch.ended = [&] {
            // Never a start in between, whatever the second step does.
            EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);
            return started && row.does == Ends;
        };
        watch.stop = [&] {
            ++stops;
            if (foreign >= 0)
                ::close(foreign);
            foreign = -1;
        };
        QString error;
        // The started program's end of the socket is gone as start returns,
        // but for the one that asks.
        EXPECT_EQ(starter.handOver(
                      [&](QString* why) {
                          if (row.does == CannotStart) {
                              *why = QStringLiteral("no such program");
                              return false;
                          }
                          started = true;
                          if (row.does == HoldsTheLockFileAndNeverAsks) {
                              foreign =
                                  ::open(QFile::encodeName(install.filePath(installLockFileName)), O_RDWR | O_CLOEXEC);
                              EXPECT_EQ(::flock(foreign, LOCK_EX | LOCK_NB), 0);
                          }
                          if (row.does == AsksAndGoes) {
                              const int fd = qEnvironmentVariableIntValue(LockHandOver::handOverVariable);
                              const char request = 'T';
                              EXPECT_EQ(::send(fd, &request, 1, 0), 1);
                          }
                          return true;
                      },
                      watch, &error, 1000),
                  row.outcome);
        EXPECT_EQ(error, row.does == CannotStart ? QStringLiteral("no such program") : QString());
        EXPECT_EQ(stops, row.does == CannotStart ? 0 : 1);
        EXPECT_TRUE(starter.isHeld());
        EXPECT_TRUE(starter.holdsDirectory());
        EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);
        if (foreign >= 0)
            ::close(foreign);
    }
}

// Only a program started as the second step reads the hand-over, and only
// this installation's lock is taken from it: any other number is left open
// as it was, a lock file that cannot be taken is closed (it would hold the
// lock against the run itself), a descriptor that is not this installation's
// folder is answered as refused and never locked, and the lock is then
// taken as at any start.
TEST(InstallLock, HandedOverDescriptorIsTakenOnlyWhenItIsThisInstallationsLock)
{
    QTemporaryDir install, elsewhere;
    const QString lockPath = install.filePath(installLockFileName);
    const auto openAt = [](const QString& path, int flags) {
        return ::open(QFile::encodeName(path), flags | O_CREAT, 0600);
    };
    // The second step's end of a hand-over pair whose first step answers a
    // request with fd; whether it was told the descriptor was kept comes in
    // through answered.
    std::future<bool> answered;
    const auto answering = [&answered](int fd) {
        int pair[2];
        EXPECT_TRUE(LockHandOver::makePair(pair));
        std::promise<bool> kept;
        answered = kept.get_future();
        std::thread([end = pair[0], fd, kept = std::move(kept)]() mutable {
            kept.set_value(LockHandOver::serve(end, fd, -1, 5000, 5000) == LockHandOver::Kept);
            ::close(end);
            ::close(fd);
        }).detach();
        return pair[1];
    };
    InstallLock holder;
    struct Row
    {
        const char* name;
        const char* variable;
        std::function<int()> descriptor; // -1: the text below
        QByteArray text;
        bool leftOpen;
        InstallLock::Result afterwards;
        bool handedOver = false;
    };
    const Row rows[] = {
        {"not a number", HandedOverLock::lockFileVariable, [] { return -1; }, "lock", false, InstallLock::Held},
        {"a standard stream", HandedOverLock::lockFileVariable, [] { return -1; }, "2", false, InstallLock::Held},
        {"not open", HandedOverLock::lockFileVariable, [] { return -1; }, "100000", false, InstallLock::Held},
        {"another file of the installation", HandedOverLock::lockFileVariable,
         [&] { return openAt(install.filePath(QStringLiteral("data")), O_RDWR); }, "", true, InstallLock::Held},
        {"another installation's lock", HandedOverLock::lockFileVariable,
         [&] { return openAt(elsewhere.filePath(installLockFileName), O_RDWR); }, "", true, InstallLock::Held},
        {"the file the lock's name named before it was replaced", HandedOverLock::lockFileVariable,
         [&] {
             const int fd = openAt(lockPath, O_RDWR);
             const QString fresh = install.filePath(QStringLiteral("fresh"));
             writeAll(fresh, "");
             QFile::setPermissions(fresh, QFile::ReadOwner | QFile::WriteOwner);
             ::rename(QFile::encodeName(fresh), QFile::encodeName(lockPath));
             return fd;
         },
         "", true, InstallLock::Held},
        {"the lock file opened for reading only", HandedOverLock::lockFileVariable,
         [&] { return openAt(lockPath, O_RDONLY); }, "", false, InstallLock::Held},
        {"the lock file while another run holds the lock", HandedOverLock::lockFileVariable,
         [&] {
             EXPECT_EQ(holder.acquire(install.path()), InstallLock::Held);
             return openAt(lockPath, O_RDWR);
         },
         "", false, InstallLock::Busy},
        {"the lock file, as earlier releases hand it over", HandedOverLock::lockFileVariable,
         [&] { return openAt(lockPath, O_RDWR); }, "", true, InstallLock::Held, true},
        {"a pipe", LockHandOver::handOverVariable,
         [] {
             int pipe[2];
             EXPECT_EQ(::pipe(pipe), 0);
             return pipe[0];
         },
         "", true, InstallLock::Held},
        {"a stream socket", LockHandOver::handOverVariable,
         [] {
             int pair[2];
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
             return pair[1];
         },
         "", true, InstallLock::Held},
        // Offered by a first step of ours, and not this installation's lock:
        // that first step keeps the installation, and ends us.
        {"a hand-over whose other end has gone", LockHandOver::handOverVariable,
         [] {
             int pair[2];
             EXPECT_TRUE(LockHandOver::makePair(pair));
             ::close(pair[0]);
             return pair[1];
         },
         "", false, InstallLock::Failed},
        {"a hand-over of another folder", LockHandOver::handOverVariable,
         [&] { return answering(::open(QFile::encodeName(elsewhere.path()), O_RDONLY)); }, "", false,
         InstallLock::Failed},
        {"a hand-over of another file", LockHandOver::handOverVariable,
         [&] { return answering(openAt(install.filePath(QStringLiteral("data")), O_RDWR)); }, "", false,
         InstallLock::Failed},
        {"a hand-over of the lock file, where the folder cannot be locked", LockHandOver::handOverVariable,
         [&] { return answering(openAt(lockPath, O_RDWR)); }, "", false, InstallLock::Held, true},
        {"a hand-over of this installation's folder", LockHandOver::handOverVariable,
         [&] { return answering(::open(QFile::encodeName(install.path()), O_RDONLY)); }, "", false, InstallLock::Held,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QFile::remove(lockPath);
        const int fd = row.descriptor();
        const auto before = openFile(fd);
        qputenv(row.variable, fd >= 0 ? QByteArray::number(fd) : row.text);
        HandedOverLock::takeFromEnvironment();
        EXPECT_FALSE(qEnvironmentVariableIsSet(row.variable));
        InstallLock lock;
        EXPECT_EQ(lock.acquireAsStepTwo(install.path(), 0), row.afterwards);
        if (row.afterwards == InstallLock::Failed) {
            EXPECT_EQ(
                lock.errorString(),
                QStringLiteral("The new updater was not handed the installation %1 by the updater that started it")
                    .arg(install.path()));
            EXPECT_TRUE(folderFree(install.path()));
        }
        if (answered.valid()) {
            EXPECT_EQ(answered.get(), row.handedOver);
        }
        if (row.afterwards == InstallLock::Held) {
            EXPECT_FALSE(folderFree(install.path()));
        }
        EXPECT_TRUE(folderFree(elsewhere.path()));
        if (fd >= 0) {
            EXPECT_EQ(isOpen(fd) && openFile(fd) == before, row.leftOpen);
        }
        if (row.handedOver && row.variable == HandedOverLock::lockFileVariable) {
            EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
        if (fd >= 0 && row.leftOpen && !row.handedOver)
            ::close(fd);
        holder.release();
    }
}

// One open of the lock file handed to two programs (an earlier release's
// hand-over, inherited twice) lets only one of them take the installation.
TEST(InstallLock, OneOpenHandedToTwoProgramsIsTakenByOne)
{
    QTemporaryDir install;
    const int fd = ::open(QFile::encodeName(install.filePath(installLockFileName)), O_RDWR | O_CREAT, 0600);
    const int copy = ::dup(fd);
    InstallLock first, second;
    qputenv(HandedOverLock::lockFileVariable, QByteArray::number(fd));
    HandedOverLock::takeFromEnvironment();
    EXPECT_EQ(first.acquireAsStepTwo(install.path(), 0), InstallLock::Held);
    qputenv(HandedOverLock::lockFileVariable, QByteArray::number(copy));
    HandedOverLock::takeFromEnvironment();
    EXPECT_EQ(second.acquireAsStepTwo(install.path(), 0), InstallLock::Busy);
    EXPECT_TRUE(first.isHeld());
}

// A program that was not started as the second step never reads the
// hand-over: the environment of an ordinary start is only cleared.
TEST(InstallLock, OrdinaryStartLeavesAHandedOverNumberAlone)
{
    QTemporaryDir install;
    const int fd = ::open(QFile::encodeName(install.filePath(installLockFileName)), O_RDWR | O_CREAT, 0600);
    qputenv(HandedOverLock::lockFileVariable, QByteArray::number(fd));
    HandedOverLock::takeFromEnvironment();
    InstallLock lock;
    EXPECT_EQ(lock.acquire(install.path()), InstallLock::Held);
    EXPECT_TRUE(isOpen(fd));
    ::close(fd);
}

// A process of the user nobody (uid 65534) that holds a flock on path,
// opened read-only, until it is destroyed.
class NobodyHolding
{
public:
    explicit NobodyHolding(const QString& path)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_Child = ::fork();
        if (m_Child == 0) {
            const int fd =
                ::setgid(65534) == 0 && ::setuid(65534) == 0 ? ::open(QFile::encodeName(path), O_RDONLY) : -1;
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        char ok = 0;
        m_Holds = m_Child > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~NobodyHolding()
    {
        if (m_Child > 0) {
            ::kill(m_Child, SIGKILL);
            ::waitpid(m_Child, nullptr, 0);
        }
    }
    bool holds() const { return m_Holds; }

private:
    pid_t m_Child = -1;
    bool m_Holds = false;
};

// A lock held by a process of another user (it opened the file while it
// was open to all) is reported as such, not taken for an updater of ours;
// the file is made private all the same.
TEST(InstallLock, LockHeldByAnotherUserIsReportedAsSuch)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir install;
    const QString lockPath = install.filePath(installLockFileName);
    ASSERT_TRUE(writeAll(lockPath, ""));
    ASSERT_EQ(::chmod(QFile::encodeName(lockPath), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(install.path()), 0755), 0);
    InstallLock lock;
    {
        NobodyHolding other(lockPath);
        ASSERT_TRUE(other.holds());
        EXPECT_EQ(lock.acquire(install.path()), InstallLock::Failed);
        EXPECT_TRUE(lock.errorString().contains("held by another user, nobody (uid 65534)"))
            << lock.errorString().toStdString();
        struct stat info;
        ASSERT_EQ(::stat(QFile::encodeName(lockPath), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(lock.acquire(install.path()), InstallLock::Held);
}

// Anyone who may read the installation's folder can lock it; another user
// doing so stops no update of ours, which goes on with its lock file. That
// file alone then keeps other starts away: in a self-update it stays held
// until the second step asks, and passes to it then, so that no start can
// take it in between.
TEST(InstallLock, FolderLockedByAnotherUserStopsNoUpdateAndTheLockFilePassesOnRequest)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    QTemporaryDir install;
    ASSERT_EQ(::chmod(QFile::encodeName(install.path()), 0755), 0);
    NobodyHolding nobody(install.path());
    ASSERT_TRUE(nobody.holds());
    InstallLock starter, started, other;
    ASSERT_EQ(starter.acquire(install.path()), InstallLock::Held);
    EXPECT_FALSE(starter.holdsDirectory());
    EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);

    InstallLock::Result result = InstallLock::Failed;
    std::thread stepTwo;
    QString error;
    EXPECT_EQ(starter.handOver(
                  [&](QString*) {
                      EXPECT_FALSE(lockFileFree(install.path()));
                      EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);
                      const int fd = qEnvironmentVariableIntValue(LockHandOver::handOverVariable);
                      qputenv(LockHandOver::handOverVariable, QByteArray::number(::dup(fd)));
                      HandedOverLock::takeFromEnvironment();
                      stepTwo = std::thread([&] { result = started.acquireAsStepTwo(install.path(), 0); });
                      return true;
                  },
                  {}, &error),
              InstallLock::TakenOver);
    stepTwo.join();
    ASSERT_EQ(result, InstallLock::Held);
    EXPECT_FALSE(starter.isHeld());
    EXPECT_TRUE(started.isHeld());
    EXPECT_EQ(other.acquire(install.path()), InstallLock::Busy);
    started.release();
    EXPECT_EQ(other.acquire(install.path()), InstallLock::Held);
}

// A held lock whose file was removed or replaced takes its name again, with
// its list of temp directories, unless another start holds the new file. A
// folder put at the installation's path in place of the one locked (the
// client moved or removed, and installed anew) is another installation: its
// lock is never taken.
TEST(InstallLock, RemovedLockFileIsTakenAgainByItsHolder)
{
    enum Folder { Kept, MovedAway, Removed };
    struct Row
    {
        const char* name;
        bool removed, replaced, newOneHeld;
        bool reclaimed;
        Folder folder = Kept;
    };
    const Row rows[] = {
        {"untouched", false, false, false, true},
        {"removed", true, false, false, true},
        {"replaced by a free file", true, true, false, true},
        {"replaced by a file another start holds", true, true, true, false},
        {"folder moved away and a new one put in its place", false, false, false, false, MovedAway},
        {"folder removed and a new one put in its place", true, false, false, false, Removed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir install;
        const QString lockPath = install.filePath(installLockFileName);
        const QString moved = install.path() + QStringLiteral(".moved");
        InstallLock lock;
        ASSERT_EQ(lock.acquire(install.path()), InstallLock::Held);
        ASSERT_TRUE(SessionTempDir::note(lock, "/tmp/quendrail_temp_42"));
        if (row.removed) {
            ASSERT_TRUE(QFile::remove(lockPath));
        }
        if (row.replaced) {
            ASSERT_TRUE(writeAll(lockPath, "")
                        && QFile::setPermissions(lockPath, QFile::ReadOwner | QFile::WriteOwner));
        }
        if (row.folder == MovedAway) {
            ASSERT_EQ(::rename(QFile::encodeName(install.path()), QFile::encodeName(moved)), 0);
        }
        if (row.folder == Removed) {
            ASSERT_TRUE(QDir(install.path()).removeRecursively());
        }
        if (row.folder != Kept) {
            ASSERT_TRUE(QDir().mkdir(install.path()));
        }
        // A start of an earlier release, which knows only the file.
        int other = -1;
        if (row.newOneHeld) {
            other = ::open(QFile::encodeName(lockPath), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        }
        // Whatever became of the file, no start of ours comes in.
        InstallLock later;
        if (row.folder == Kept) {
            EXPECT_EQ(later.acquire(install.path()), InstallLock::Busy);
        }
        EXPECT_EQ(lock.reclaim(), row.reclaimed);
        EXPECT_TRUE(lock.isHeld());
        EXPECT_EQ(SessionTempDir::listed(lock), QStringList{"/tmp/quendrail_temp_42"});
        if (other >= 0)
            ::close(other);
        if (row.folder != Kept) {
            EXPECT_FALSE(QFileInfo::exists(lockPath));
            EXPECT_EQ(later.acquire(install.path()), InstallLock::Held);
            QDir(moved).removeRecursively();
            continue;
        }
        EXPECT_EQ(lockFileFree(install.path()), !row.reclaimed);
        if (row.reclaimed) {
            EXPECT_EQ(readAll(lockPath), "/tmp/quendrail_temp_42\n");
        }
    }
}

} // namespace
