#include "treeverifier.h"

#include "crypt.h"
#include "downloadreplacelistdata.h"
#include "ensemblepatchapplier.h"
#include "fileunpacktaskspecification_lzma2.h"
#include "globals.h"
#include "productiniline.h"
#include "productininames.h"
#include "productinishape.h"
#include "productiniwalk.h"
#include "publishedversions.h"
#include "publishfiles.h"
#include "publishkey.h"
#include "rsakeyfile.h"
#include "serverversions.h"
#include "unpackerfactory.h"
#include "updaterprogram.h"
#include "versionsreply.h"

#include "UpdateMessage.pb.h"
#include "relativepath.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>

namespace {

// What a file line says the installed file becomes.
struct Installed
{
    QString hash;
    quint64 size = 0;
    bool packed = false;
};

class IniVerifier
{
public:
    IniVerifier(const VerifyOptions& options, const QString& versionDir, const QString& scratch, VerifyReport& report)
        : m_Options(options), m_VersionDir(versionDir), m_Scratch(scratch), m_Report(report)
    {
    }

    void verify(const QString& iniName, crypt_key_holder& key);

private:
    void problem(const QString& text) { m_Report.problems << m_Ini + QStringLiteral(": ") + text; }
    bool servedMatches(const QString& group, const QString& name, const ProductIniLine& line);
    // Whether the updater reads the line's sizes and digests; names what it
    // refuses otherwise.
    bool valuesRead(const QString& what, const ProductIniLine& line);
    void fileGroup(QSettings& ini, const QString& group, const QStringList& keys);
    void fileLine(const QString& group, const QString& key, const ProductIniLine& line);
    void patchLine(const QString& group, const QString& key, const ProductIniLine& line);
    bool checkUnpacked(const QString& served, const ProductIniLine& line);
    // The signed ini as clients get it (the packed one), or empty when the
    // packed ini or the signature is what is wrong; blames only what differs.
    QString signedIni(const QString& iniPath, crypt_key_holder& key);
    void checkUpdater(QSettings& ini, crypt_key_holder& key);

    const VerifyOptions& m_Options;
    const QString m_VersionDir;
    const QString m_Scratch;
    VerifyReport& m_Report;
    QString m_Ini;
    QHash<QString, Installed> m_Targets; // of the current group
    QSet<QString> m_WholeDownloads;      // every plain line's name, for install programs
    // The line that installs the updater program, once its download checked out.
    bool m_UpdaterListed = false;
    QString m_UpdaterServed;
    qint64 m_UpdaterSize = -1; // installed size when the download is packed
};

bool IniVerifier::valuesRead(const QString& what, const ProductIniLine& line)
{
    if (!line.sizesValid())
        problem(
            QStringLiteral("%1 has a size that is not a decimal number: the updater refuses the whole ini").arg(what));
    else if (!line.digestsValid())
        problem(QStringLiteral("%1 has a digest that is not SHA-512 hex: the updater refuses the whole ini").arg(what));
    else
        return true;
    return false;
}

bool IniVerifier::servedMatches(const QString& group, const QString& name, const ProductIniLine& line)
{
    ++m_Report.files;
    const QString path = QDir(m_VersionDir).filePath(group + QLatin1Char('/') + name);
    const QFileInfo info(path);
    if (!info.isFile()) {
        problem(QStringLiteral("%1/%2 is not on the server").arg(group, name));
        return false;
    }
    if (line.size() != quint64(info.size())) {
        problem(QStringLiteral("%1/%2 has %3 bytes, its line says %4")
                    .arg(group, name, QString::number(info.size()), QString::number(line.size())));
        return false;
    }
    if (sha512HexOfFile(path).compare(line.hash(), Qt::CaseInsensitive) != 0) {
        problem(QStringLiteral("%1/%2 does not have the digest its line gives").arg(group, name));
        return false;
    }
    return true;
}

// Unpacked by the updater's own unpackers, the download must become exactly
// the installed file its line promises.
bool IniVerifier::checkUnpacked(const QString& served, const ProductIniLine& line)
{
    const QString out = QDir(m_Scratch).filePath(QStringLiteral("unpacked"));
    QFile::remove(out);
    bool ok = false;
    if (!unpackDownloadTo(served, out, line.installedSize())) {
        problem(QStringLiteral("%1 does not unpack").arg(served));
    } else if (quint64(QFileInfo(out).size()) != line.installedSize()
               || sha512HexOfFile(out).compare(line.installedHash(), Qt::CaseInsensitive) != 0) {
        problem(QStringLiteral("%1 does not unpack to the %2 its line gives").arg(served, line.target()));
    } else {
        ok = true;
    }
    QFile::remove(out);
    return ok;
}

void IniVerifier::fileLine(const QString& group, const QString& key, const ProductIniLine& line)
{
    if (!isContainedRelativePath(key)) {
        problem(QStringLiteral("%1/%2 names a path outside its directory").arg(group, key));
        return;
    }
    if (!line.isFileLine()) {
        problem(QStringLiteral("the line %1/%2 has %3 parts, not 2 or 5")
                    .arg(group, key, QString::number(line.partCount())));
        return;
    }
    if (!valuesRead(QStringLiteral("the line %1/%2").arg(group, key), line))
        return;
    const QString served = QDir(m_VersionDir).filePath(group + QLatin1Char('/') + key);
    const QString target = line.isWhole() ? key : line.target();
    const bool updater = QDir::cleanPath(target) == updaterProgramName;
    m_UpdaterListed = m_UpdaterListed || updater;
    if (line.isWhole()) {
        m_Targets.insert(key, Installed{line.hash(), line.size(), false});
        m_WholeDownloads.insert(key);
        if (servedMatches(group, key, line) && updater)
            m_UpdaterServed = served;
        return;
    }
    if (!isContainedRelativePath(line.target())) {
        problem(QStringLiteral("%1/%2 installs outside the client directory").arg(group, key));
        return;
    }
    m_Targets.insert(line.target(), Installed{line.installedHash(), line.installedSize(), true});
    if (servedMatches(group, key, line) && checkUnpacked(served, line) && updater) {
        m_UpdaterServed = served;
        m_UpdaterSize = qint64(line.installedSize());
    }
}

// Applied to every old tree that holds its base, a patch must give exactly
// the installed file of its target.
void IniVerifier::patchLine(const QString& group, const QString& key, const ProductIniLine& line)
{
    if (!line.isFivePart()) {
        problem(QStringLiteral("the patch line %1/%2 has %3 parts, not 5: the updater refuses the whole ini")
                    .arg(group, key, QString::number(line.partCount())));
        return;
    }
    const QString target = line.target();
    if (!isContainedRelativePath(key) || !isContainedRelativePath(target)) {
        problem(QStringLiteral("the patch %1/%2 names a path outside its directory").arg(group, key));
        return;
    }
    if (!valuesRead(QStringLiteral("the patch line %1/%2").arg(group, key), line) || !servedMatches(group, key, line))
        return;
    const auto it = m_Targets.constFind(target);
    if (it == m_Targets.constEnd() || !it->packed) {
        problem(QStringLiteral("the patch %1/%2 is for %3, which has no packed line in %1: the updater never uses it")
                    .arg(group, key, target));
        return;
    }
    const QString patchPath = QDir(m_VersionDir).filePath(group + QLatin1Char('/') + key);
    const QString out = QDir(m_Scratch).filePath(QStringLiteral("patched"));
    bool tried = false;
    for (const QString& old : m_Options.oldDirs) {
        const QString base = QDir(old).filePath(target);
        if (!QFileInfo(base).isFile() || sha512HexOfFile(base).compare(line.installedHash(), Qt::CaseInsensitive) != 0)
            continue;
        tried = true;
        QFile::remove(out);
        // The engine's entry point as the patch task calls it, with the status
        // the task only logs.
        const deltapatch::PatchStatus status = deltapatch::ApplyEnsemblePatchFiles(
            toOsString(base).c_str(), toOsString(patchPath).c_str(), toOsString(out).c_str());
        if (status != deltapatch::StatusOk) {
            problem(QStringLiteral("the patch %1/%2 fails on %3 with status %4")
                        .arg(group, key, base, QString::number(int(status))));
        } else if (quint64(QFileInfo(out).size()) != it->size
                   || sha512HexOfFile(out).compare(it->hash, Qt::CaseInsensitive) != 0) {
            problem(
                QStringLiteral("the patch %1/%2 applied to %3 does not give the installed file").arg(group, key, base));
        } else {
            ++m_Report.patchesApplied;
        }
        QFile::remove(out);
    }
    if (!tried)
        m_Report.notes
            << QStringLiteral("%1: the patch %2/%3 was not applied: no old tree holds its base").arg(m_Ini, group, key);
}

void IniVerifier::fileGroup(QSettings& ini, const QString& group, const QStringList& keys)
{
    m_Targets.clear();
    for (const QString& key : keys) {
        if (!key.endsWith(productIniPatchSuffix))
            fileLine(group, key, ProductIniLine(ini.value(key).toString()));
    }
    for (const QString& key : keys) {
        if (key.endsWith(productIniPatchSuffix))
            patchLine(group, key, ProductIniLine(ini.value(key).toString()));
    }
}

QString IniVerifier::signedIni(const QString& iniPath, crypt_key_holder& key)
{
    bool plainOk = false, sigOk = false;
    const QByteArray plain =
        QFileInfo(iniPath).size() <= kMaxProductIniBytes ? readWholeFile(iniPath, &plainOk) : QByteArray();
    const QByteArray sig = readWholeFile(iniPath + productIniSignatureSuffix, &sigOk);
    const bool plainSigned = plainOk && sigOk && rsaSignatureVerifies(key, plain, sig);
    const QString packed = iniPath + productIniPackedSuffix;
    const QString unpacked = QDir(m_Scratch).filePath(m_Ini);
    QFile::remove(unpacked);
    bool ok = false;
    // Within the bound the ini download gives it.
    const QByteArray fetched = FileUnpackFunc_lzma2::unpackTo(packed, unpacked, quint64(kMaxProductIniBytes))
        ? readWholeFile(unpacked, &ok)
        : QByteArray();
    const bool fetchedSigned = ok && sigOk && rsaSignatureVerifies(key, fetched, sig);
    if (fetchedSigned) {
        // What clients read is right; the plain copy is only for reading.
        if (!plainOk || plain != fetched)
            problem(QStringLiteral("%1 differs from the signed ini that %2 unpacks to, which clients get")
                        .arg(m_Ini, QFileInfo(packed).fileName()));
        return unpacked;
    }
    if (!ok)
        problem(QStringLiteral("%1 does not unpack").arg(QFileInfo(packed).fileName()));
    else if (plainSigned)
        problem(QStringLiteral("%1 does not unpack to the signed ini").arg(QFileInfo(packed).fileName()));
    if (!plainSigned)
        problem(QStringLiteral("the signature does not verify with %1").arg(m_Options.publicKeyPath));
    return QString();
}

// Every client of the version installs this program as its updater: it
// must be there, run, take what the updater's key signs and reach its hosts.
void IniVerifier::checkUpdater(QSettings& ini, crypt_key_holder& key)
{
    if (!m_UpdaterListed) {
        problem(QStringLiteral("lists no %1: every client that takes this version is left without an updater")
                    .arg(updaterProgramName));
        return;
    }
    bool executable = false;
    for (const QString& item : ini.value(executablesIniKey).toStringList()) {
        const int split = item.indexOf(productIniPartSeparator);
        bool ok = false;
        const int bits = item.left(split).toInt(&ok, 8);
        if (split > 0 && ok && QDir::cleanPath(item.mid(split + productIniPartSeparator.size())) == updaterProgramName)
            executable = bits & 0100;
    }
    if (!executable)
        problem(QStringLiteral("%1 does not make %2 executable by its owner: clients lose their updater")
                    .arg(executablesIniKey, updaterProgramName));
    // A download that does not check out is blamed already.
    if (m_UpdaterServed.isEmpty())
        return;
    QString program = m_UpdaterServed;
    if (m_UpdaterSize >= 0) {
        program = QDir(m_Scratch).filePath(updaterProgramName);
        QFile::remove(program);
        if (!unpackDownloadTo(m_UpdaterServed, program, quint64(m_UpdaterSize)))
            return;
    }
    UpdaterBuild build;
    QString why;
    if (!readUpdaterBuild(program, &build, &why)) {
        problem(QStringLiteral("%1 is no updater built from this source (%2)").arg(m_UpdaterServed, why));
    } else if (!keyBlockAccepts(build.keyBlock, key)) {
        problem(QStringLiteral("%1 is built with another public key than --public-key %2: every client that "
                               "installs it refuses every later product ini")
                    .arg(m_UpdaterServed, m_Options.publicKeyPath));
    } else {
        m_Report.updater << updaterHostsLine(m_UpdaterServed, build);
        m_Report.notes += updaterHostNotes(m_UpdaterServed, build, m_Options.oldDirs);
    }
    if (program != m_UpdaterServed)
        QFile::remove(program);
}

void IniVerifier::verify(const QString& iniName, crypt_key_holder& key)
{
    m_Ini = iniName;
    m_Report.inis << iniName;
    const QString iniPath = QDir(m_VersionDir).filePath(iniName);
    const QString fetched = signedIni(iniPath, key);
    QSettings settings(fetched.isEmpty() ? iniPath : fetched, QSettings::IniFormat);
    const QVariant version = settings.value(productIniVersionKey);
    if (!version.isValid())
        m_Report.notes << QStringLiteral("%1: no version key").arg(iniName);
    else if (version.toString() != QString::number(m_Options.version))
        problem(QStringLiteral("its version key says %1, the directory %2")
                    .arg(version.toString(), QString::number(m_Options.version)));

    // What the updater refuses before it reads a single line.
    for (const QString& p : productIniShapeProblems(settings))
        problem(QStringLiteral("the updater refuses the whole ini: %1").arg(p));

    QHash<QString, QStringList> programs;
    forEachProductIniGroup(settings, [&](const QString& g, const QStringList& keys) {
        if (g == productIniPreInstallGroup || g == productIniPostInstallGroup) {
            programs.insert(g, keys);
        } else if (g == productIniDeleteGroup) {
            for (const QString& k : keys) {
                if (!isContainedRelativePath(k))
                    problem(QStringLiteral("the deletion %1 leaves the client directory").arg(k));
            }
        } else {
            fileGroup(settings, g, keys);
        }
        return true;
    });
    // An install program is started from its download in the temp directory.
    for (auto it = programs.cbegin(); it != programs.cend(); ++it) {
        for (const QString& program : it.value()) {
            if (!m_WholeDownloads.contains(program))
                problem(QStringLiteral("the %1 program %2 is not published whole").arg(it.key(), program));
        }
    }
    checkUpdater(settings, key);
}

// The reply as the updater reads it, and as the publisher writes it: every
// channel names a version whose client and updater trees are both here.
void verifyVersionsReply(const VerifyOptions& options, VerifyReport& report)
{
    const QString path = QDir(options.versionsDir).filePath(QLatin1String(kVersionReplyName));
    const auto problem = [&](const QString& text) { report.problems << path + QStringLiteral(": ") + text; };
    bool ok = false;
    const QByteArray bytes = readWholeFile(path, &ok);
    quendrail::update::Versions message;
    if (!ok || bytes.size() > kMaxVersionReplyBytes) {
        problem(QStringLiteral("cannot be read"));
        return;
    }
    // A changed byte that still parses mostly changes what it says, not how.
    if (!message.ParseFromArray(bytes.constData(), bytes.size())
        || message.SerializeAsString() != std::string(bytes.constData(), size_t(bytes.size()))) {
        problem(QStringLiteral("is not a version reply as the publisher writes it"));
        return;
    }
    QSet<QString> seen;
    for (const quendrail::update::Channel& c : message.channels()) {
        const QString name = QString::fromStdString(c.name()), number = QString::number(c.version_number());
        if (!channelProblem(name).isEmpty() || seen.contains(name)) {
            problem(QStringLiteral("names the channel %1, unknown or named twice").arg(name));
            continue;
        }
        seen.insert(name);
        const QString versionDir = QDir(options.outDir).filePath(number);
        for (TargetKind kind : {TargetKind::Client, TargetKind::Updater}) {
            const QString ini = QDir(versionDir).filePath(productIniFileName(kind));
            for (const QString& f : {ini, ini + productIniSignatureSuffix, ini + productIniPackedSuffix}) {
                if (!QFileInfo(f).isFile())
                    problem(QStringLiteral("the %1 channel names version %2, but %3 is missing").arg(name, number, f));
            }
        }
    }
    const QString text = options.versionText.isEmpty() ? QString::number(options.version) : options.versionText;
    for (const QString& name : options.channels) {
        bool named = false;
        for (const quendrail::update::Channel& c : message.channels()) {
            if (QString::fromStdString(c.name()) != name || named)
                continue;
            named = true;
            if (c.version_number() != options.version || QString::fromStdString(c.version_string()) != text)
                problem(QStringLiteral("the %1 channel names version %2 (\"%3\"), not %4")
                            .arg(name, QString::number(c.version_number()), QString::fromStdString(c.version_string()),
                                 QString::number(options.version)));
        }
        if (!named)
            problem(QStringLiteral("does not name the %1 channel").arg(name));
    }
}

} // namespace

bool verifyTree(const VerifyOptions& options, VerifyReport* report, QString* error)
{
    *report = VerifyReport();
    crypt_key_holder key;
    if (!readRsaKeyFile(options.publicKeyPath, RsaKeyKind::Public, key, error))
        return false;
    for (const QString& old : options.oldDirs) {
        if (!QFileInfo(old).isDir()) {
            *error = QStringLiteral("no old client directory %1").arg(old);
            return false;
        }
    }
    const QString versionDir = QDir(options.outDir).filePath(QString::number(options.version));
    QStringList inis;
    for (TargetKind kind : {TargetKind::Client, TargetKind::Updater}) {
        if (QFileInfo::exists(QDir(versionDir).filePath(productIniFileName(kind))))
            inis << productIniFileName(kind);
    }
    if (inis.isEmpty()) {
        *error = QStringLiteral("%1 holds no product ini").arg(versionDir);
        return false;
    }
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        *error = QStringLiteral("cannot create a scratch directory");
        return false;
    }
    for (const QString& ini : inis)
        IniVerifier(options, versionDir, scratch.path(), *report).verify(ini, key);
    if (inis.size() == 2) {
        const QString name =
            updaterFileNotCarried(publishedDigests(QDir(versionDir).filePath(productIniFileName(TargetKind::Updater))),
                                  publishedDigests(QDir(versionDir).filePath(productIniFileName(TargetKind::Client))));
        if (!name.isEmpty())
            report->problems << QStringLiteral("%1: the client tree does not carry the updater's %2 byte for byte; %3")
                                    .arg(versionDir, name, QLatin1String(kCarryReason));
    }
    if (!options.versionsDir.isEmpty())
        verifyVersionsReply(options, *report);
    return true;
}
