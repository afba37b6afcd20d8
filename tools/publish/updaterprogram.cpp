#include "updaterprogram.h"

#include "buildrecord.h"
#include "fdio.h"
#include "productininames.h"
#include "publishkey.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

static_assert(sizeof(BuildRecord) == kBuildRecordMarkerSize + crypt_key_block_size + 2 * kBuildRecordHostSize,
              "the record is read back field by field at fixed offsets");

const qint64 kScanChunk = 1 << 20;

// The marker with the NUL that ends it in the record.
QByteArray recordMarker()
{
    return QByteArray(QND_BUILD_RECORD_MARKER, int(sizeof(QND_BUILD_RECORD_MARKER)));
}

// Where the record starts in the file at fd: -1 when it holds none, -2 on a
// read error. Read a chunk at a time, each searched with the end of the one
// before, so that memory stays small whatever the program's size.
qint64 findRecord(int fd)
{
    const QByteArray marker = recordMarker();
    QByteArray window, chunk(int(kScanChunk), Qt::Uninitialized);
    qint64 windowStart = 0;
    for (;;) {
        const qint64 got = readFully(fd, chunk.data(), kScanChunk);
        if (got < 0)
            return -2;
        if (got == 0)
            return -1;
        window += chunk.left(int(got));
        const int at = window.indexOf(marker);
        if (at >= 0)
            return windowStart + at;
        const int keep = qMin(window.size(), marker.size() - 1);
        windowStart += window.size() - keep;
        window = window.right(keep);
    }
}

// A host field: printable ASCII up to the NUL within the field.
bool readHost(const unsigned char* field, QString* host)
{
    int length = 0;
    while (length < int(kBuildRecordHostSize) && field[length] != 0) {
        if (field[length] <= ' ' || field[length] >= 0x7f)
            return false;
        ++length;
    }
    if (length == 0 || length == int(kBuildRecordHostSize))
        return false;
    *host = QString::fromLatin1(reinterpret_cast<const char*>(field), length);
    return true;
}

// Why no client elsewhere can reach host, or empty.
QString unreachable(const QString& host)
{
    QString name = host.toLower();
    if (name.startsWith(QLatin1Char('[')))
        name = name.mid(1).section(QLatin1Char(']'), 0, 0);
    else if (name.count(QLatin1Char(':')) == 1)
        name = name.section(QLatin1Char(':'), 0, 0);
    if (name == QLatin1String("localhost") || name.endsWith(QLatin1String(".localhost"))
        || name.startsWith(QLatin1String("127.")) || name == QLatin1String("::1") || name == QLatin1String("0.0.0.0"))
        return QStringLiteral("this machine");
    if (name == QLatin1String("invalid") || name.endsWith(QLatin1String(".invalid")))
        return QStringLiteral("in the reserved .invalid domain, which never resolves");
    return QString();
}

} // namespace

bool readUpdaterBuild(const QString& path, UpdaterBuild* build, QString* error)
{
    const UniqueFd fd(openRetrying(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.isValid() || ::fstat(fd.get(), &st) != 0) {
        *error = QStringLiteral("cannot read it: %1").arg(errnoText());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = QStringLiteral("it is not a file");
        return false;
    }
    const qint64 at = findRecord(fd.get());
    if (at < 0) {
        *error = at == -1 ? QStringLiteral("none of its %1 bytes is an updater build record").arg(qint64(st.st_size))
                          : QStringLiteral("cannot read it: %1").arg(errnoText());
        return false;
    }
    BuildRecord record;
    if (readFullyAt(fd.get(), reinterpret_cast<char*>(&record), qint64(sizeof record), at) != qint64(sizeof record)
        || !readHost(record.versionQueryHost, &build->versionQueryHost)
        || !readHost(record.fileServerHost, &build->fileServerHost)) {
        *error = QStringLiteral("its updater build record at byte %1 is cut short or damaged").arg(at);
        return false;
    }
    build->keyBlock = QByteArray(reinterpret_cast<const char*>(record.key), int(sizeof record.key));
    return true;
}

QStringList updaterProgramProblems(const PublishTree& tree, const PublishOptions& options, crypt_key_holder& key,
                                   UpdaterBuild* build)
{
    const QString program = updaterProgramName;
    const QString path = QDir(options.newDir).filePath(program);
    const bool client = options.targetKind == TargetKind::Client;
    if (!tree.files.contains(program)) {
        // A folder of that name in a client tree is refused with the reserved names.
        if (client && tree.dirs.contains(program))
            return {};
        // A client without it would have no updater of this version, and that
        // version's updater tree could never be published beside it.
        if (client)
            return {QStringLiteral("%1: a client tree must hold the updater's program %2 at its top (every file of "
                                   "the version's updater tree, byte for byte): the updater tree of version %3 cannot "
                                   "be published beside one without it, so no version reply could name version %3; "
                                   "copy the updater of version %3 into %4")
                        .arg(path, program, QString::number(options.version), options.newDir)};
        return {QStringLiteral("%1: an updater tree must hold the updater's program %2 at its top: every client "
                               "that takes this version would be left without a program to start; copy the built "
                               "updater into %3")
                    .arg(path, program, options.newDir)};
    }
    // Installed as it is published: without its owner's execute bit every
    // later start of the updater would fail.
    if (!(tree.modes.value(program) & 0100))
        return {QStringLiteral("%1: the updater program must be executable by its owner, or clients lose their "
                               "updater; chmod u+x %1")
                    .arg(path)};
    QString why;
    if (!readUpdaterBuild(path, build, &why))
        return {QStringLiteral("%1 is no updater built from this source (%2): the publisher cannot tell whether it "
                               "accepts what --key signs, and clients would run it as their updater; put the built "
                               "update in its place")
                    .arg(path, why)};
    // Its built-in key checks every later product ini.
    if (!keyBlockAccepts(build->keyBlock, key))
        return {QStringLiteral("%1 is built with another public key than the one --key %2 signs with: every client "
                               "that installs it would refuse every later product ini and never update again; build "
                               "the updater with -DQND_PUBLIC_KEY_FILE naming the public half of %2 and put that "
                               "update in its place")
                    .arg(path, options.keyPath)};
    return {};
}

QString updaterHostsLine(const QString& program, const UpdaterBuild& build)
{
    return QStringLiteral("%1: version-query host %2, file host %3")
        .arg(program, build.versionQueryHost, build.fileServerHost);
}

QStringList updaterHostNotes(const QString& program, const UpdaterBuild& build, const QStringList& oldTrees)
{
    QStringList notes, far;
    const QString queryWhy = unreachable(build.versionQueryHost), filesWhy = unreachable(build.fileServerHost);
    if (!queryWhy.isEmpty())
        far << QStringLiteral("the version-query host %1 (%2)").arg(build.versionQueryHost, queryWhy);
    if (!filesWhy.isEmpty())
        far << QStringLiteral("the file host %1 (%2)").arg(build.fileServerHost, filesWhy);
    if (!far.isEmpty())
        notes << QStringLiteral("%1 asks hosts clients elsewhere never reach: %2; clients that install it would "
                                "never find or fetch a later version. Build the updater with "
                                "-DQND_VERSION_QUERY_HOST and -DQND_FILE_SERVER_HOST naming hosts your clients reach")
                     .arg(program, far.join(QStringLiteral(" and ")));
    for (const QString& tree : oldTrees) {
        const QString old = QDir(tree).filePath(updaterProgramName);
        UpdaterBuild before;
        QString unused;
        if (!QFileInfo(old).isFile() || !readUpdaterBuild(old, &before, &unused))
            continue;
        QStringList changed;
        if (before.versionQueryHost != build.versionQueryHost)
            changed << QStringLiteral("version-query host %1 (was %2)")
                           .arg(build.versionQueryHost, before.versionQueryHost);
        if (before.fileServerHost != build.fileServerHost)
            changed << QStringLiteral("file host %1 (was %2)").arg(build.fileServerHost, before.fileServerHost);
        if (!changed.isEmpty())
            notes << QStringLiteral("%1 asks other hosts than %2: %3; clients that install it ask only these from "
                                    "then on")
                         .arg(program, old, changed.join(QStringLiteral(", ")));
    }
    return notes;
}
