#include "updatermain.h"

#include "configuration.h"
#include "enginelog.h"
#include "failurelog.h"
#include "globals.h"
#include "handedoverlock.h"
#include "installlock.h"
#include "updateinidata.h"
#include "logfile.h"
#include "mainwindow.h"
#include "protobufhelper.h"
#include "singleinstancechecker.h"
#include "unfinishedsession.h"
#include "updateengine.h"
#include "updatechecker.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QMetaType>
#include <QString>
#include <QTimer>
#include <QTranslator>

#include <memory>

namespace {

// How often a lock file removed or replaced while held is taken back.
const int kReclaimIntervalMs = 1000;

// The message types, the protobuf library and the log, which every later
// step relies on. The log is made before its handler is installed and
// before the application, so that messages from the application's
// construction are logged.
LogFile* setUpProcess()
{
    protobufHelperInit();
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
    LogFile* logFile = LogFile::instance();
    qInstallMessageHandler(logMessageHandler);
    forwardEngineLog();
    return logFile;
}

// Left-overs of older installations, removed before the instance check as
// start-up always did: only "_old_" copies and Qt 4 libraries in the
// application directory and its Qt folders, never anything a session works
// with, so a second start cannot disturb a running session here.
void removeOldInstallationFiles(const QString& appDir)
{
    UpdateEngine::removeQt4Files(appDir);
    UpdateEngine::removeOldFiles(appDir);
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/old"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/imageformats"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/accessible"));
    UpdateEngine::removeOldFiles(appDir + QStringLiteral("/sqldrivers"));
    // Succeeds only when the directory is empty, which is all we want.
    QDir().rmdir(appDir + QStringLiteral("/old"));
    qDebug() << "Removing old files done";
}

// Every step after this one reads the settings file, through a plain open
// that would wait for good on a fifo: false, the reason on standard error,
// when it cannot be read so.
bool settingsFileUsable()
{
    const QString unusable = Configuration::unusableSettingsFile();
    if (unusable.isEmpty())
        return true;
    logUpdateFailed(unusable);
    return false;
}

// Takes lock on the installation this run works on. Only the second step of
// a self-update of this installation, started from the session's folder,
// was handed the lock; it waits for the first step to end rather than give
// up. *stepTwo and *installDir say which start this is.
InstallLock::Result takeInstallLock(InstallLock& lock, const QString& appDir, bool* stepTwo, QString* installDir)
{
    *installDir = UpdateIniData::installDirForRun();
    *stepTwo = QCoreApplication::arguments().value(1) == QLatin1String("--clientupdate")
        && !InstallLock::sameDirectory(*installDir, appDir);
    InstallLock::Result locked =
        *stepTwo ? lock.acquireAsStepTwo(*installDir, LockHandOver::stepTwoLockWaitMs) : lock.acquire(*installDir);
    if (!*stepTwo && locked == InstallLock::Held && sessionRunsWithoutLock(lock)) {
        qWarning() << "The installation lock was removed while an updater runs; leaving its session alone";
        lock.release();
        locked = InstallLock::Busy;
    }
    return locked;
}

// Holds the installation's lock for the run: false, with the run's exit
// code in *exitCode and its reason said, when another updater or the lock
// file keeps it from this run.
bool holdInstallation(InstallLock& lock, const QString& appDir, int* exitCode)
{
    bool stepTwo = false;
    QString installDir;
    switch (takeInstallLock(lock, appDir, &stepTwo, &installDir)) {
    case InstallLock::Held: return true;
    case InstallLock::Busy:
        if (stepTwo) {
            // Handed a session to go on with, and kept from it: this run
            // updates nothing.
            logUpdateFailed(QStringLiteral("The new updater could not take the installation %1 over: another "
                                           "updater held it for %2 s")
                                .arg(installDir)
                                .arg(LockHandOver::stepTwoLockWaitMs / 1000));
            *exitCode = 1;
            return false;
        }
        // A running updater of another user cannot hold this user's file,
        // so whoever holds it is ours: ask it to come to the front.
        if (SingleInstanceChecker::sendMessage(QStringLiteral("#")))
            qDebug() << "Detected other instance running, aborting";
        else
            qDebug() << "Another updater works on this installation, aborting";
        *exitCode = 0;
        return false;
    case InstallLock::Failed:
        // On standard error: there is no window yet to show it in.
        logUpdateFailed(lock.errorString());
        *exitCode = 1;
        return false;
    }
    return true;
}

// Takes back, every second until the timer is stopped, a lock file removed
// or replaced while held: in every phase, the start delay and the version
// query included, not only while a session runs.
std::unique_ptr<QTimer> startReclaiming(InstallLock& lock)
{
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [&lock]() { lock.reclaim(); });
    timer->start(kReclaimIntervalMs);
    return timer;
}

// The updater's and Qt's translations for the system's language, installed
// for as long as this lives. A missing file leaves its translator empty,
// which translates nothing.
class Translations
{
public:
    explicit Translations(const QString& appDir)
    {
        const QString locale = QLocale::system().name();
        m_Updater.load(appDir + QStringLiteral("/translations/update_") + locale);
        QCoreApplication::installTranslator(&m_Updater);
        m_Qt.load(appDir + QStringLiteral("/translations/qt_") + locale);
        QCoreApplication::installTranslator(&m_Qt);
    }

private:
    QTranslator m_Updater;
    QTranslator m_Qt;
};

// Shows the window and runs the event loop until the run ends; its exit
// code. A command line that cannot be read ends the run before either.
int runWindow(Configuration& configuration, MainWindow& window, LogFile* logFile)
{
    if (!configuration.parseCommandLineOptions()) {
        qWarning() << "Failed to parse command line options, aborting";
        return 1;
    }
    // The configuration's ready() may start the session earlier; the
    // window ignores every start after the first.
    QTimer::singleShot(2000, &window, &MainWindow::onStartUpdate);
    window.updateVersionLabel();
    window.show();
    window.delete_force_update_files();
    const int rc = QApplication::exec();
    if (logFile->m_OutFile)
        logFile->close();
    protobufHelperShutdown();
    return rc;
}

} // namespace

int updaterMain(int argc, char* argv[])
{
    // First of all, before any file is opened: the numbers handed over must
    // still name what the first step of a self-update left open in us.
    HandedOverLock::takeFromEnvironment();
    LogFile* logFile = setUpProcess();
    auto app = std::make_unique<QApplication>(argc, argv);
    const QString appDir = applicationDirPath();
    qDebug() << "Quendrail updater started";
    removeOldInstallationFiles(appDir);
    if (!settingsFileUsable()) {
        app.reset();
        return 1;
    }

    // From here on nothing of the installation is touched without its lock,
    // which is held until the program ends (or hands over to a new updater).
    auto lock = std::make_unique<InstallLock>();
    int refusedCode = 0;
    if (!holdInstallation(*lock, appDir, &refusedCode)) {
        app.reset();
        return refusedCode;
    }
    UpdateIniData::removeInterruptedWrites();
    const std::unique_ptr<QTimer> reclaimTimer = startReclaiming(*lock);
    auto checker = std::make_unique<SingleInstanceChecker>();
    // Before any network access: a session cut short by a crash is undone
    // whether or not the server can be reached now.
    recoverUnfinishedSession(*lock);

    auto translations = std::make_unique<Translations>(appDir);
    auto configuration = std::make_unique<Configuration>();
    auto window = std::make_unique<MainWindow>(configuration.get(), checker.release());
    const int rc = runWindow(*configuration, *window, logFile);

    reclaimTimer->stop();
    window.reset();
    configuration.reset();
    translations.reset();
    app.reset();
    lock.reset();
    return rc;
}
