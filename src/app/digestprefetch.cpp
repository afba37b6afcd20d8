#include "digestprefetch.h"

#include "checksignaturetaskspecification.h"
#include "installpath.h"
#include "productiniline.h"
#include "productininames.h"
#include "productiniwalk.h"
#include "relativepath.h"

#include <QDebug>
#include <QDir>
#include <QList>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <vector>

void DigestPrefetch::add(const QString& root, const QString& path, quint64 size)
{
    const auto known = m_Index.constFind(path);
    if (known == m_Index.constEnd()) {
        m_Index.insert(path, m_Files.size());
        m_Files.append(File{root, path, {size}});
        return;
    }
    QVector<quint64>& sizes = m_Files[known.value()].sizes;
    if (!sizes.contains(size))
        sizes.append(size);
}

void DigestPrefetch::addIniFiles(QSettings& ini, const QString& installDir, const QString& tempDir, bool updaterRun)
{
    // Only what a digest check reads: a line checked against a signature
    // (empty digest) or of a size that is no number reads nothing here. The
    // reader refuses lines that name a file outside; so does this. A new
    // session's temp directory holds no download, and a name whose first
    // part is not there is none.
    const QStringList tempEntries =
        QDir(tempDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    const QSet<QString> inTemp(tempEntries.cbegin(), tempEntries.cend());
    const auto addChecked = [&](const QString& root, const QString& name, const QString& digest, quint64 size) {
        if (digest.isEmpty() || !isContainedRelativePath(name))
            return;
        if (root == tempDir && !inTemp.contains(QDir::cleanPath(name).section(QLatin1Char('/'), 0, 0)))
            return;
        add(root, root + QLatin1Char('/') + name, size);
    };
    forEachProductIniGroup(ini, [&](const QString& group, const QStringList& keys) {
        if (!isProductIniFileGroup(group))
            return true;
        QSet<QString> patched; // targets of the group's packed lines: the only ones a patch is tried for
        QList<QPair<QString, ProductIniLine>> patches;
        for (const QString& key : keys) {
            const ProductIniLine line(ini.value(key).toString());
            if (!line.sizesValid())
                continue;
            if (key.endsWith(productIniPatchSuffix)) {
                if (line.isFivePart())
                    patches.append({key, line});
                continue;
            }
            if (!line.isFileLine())
                continue;
            // The download, when it already lies in the temp directory.
            addChecked(tempDir, key, line.hash(), line.size());
            const ProductIniLine::Installed installed = line.installed(key);
            addChecked(installDir, installed.name, installed.hash, installed.size);
            // A current file is carried into the temp directory, where a
            // copy left by an earlier run is checked first.
            if (updaterRun)
                addChecked(tempDir, installed.name, installed.hash, installed.size);
            if (!line.target().isEmpty())
                patched.insert(installed.name);
        }
        // The installed file as each patch's base, and the patch itself.
        for (const auto& patch : qAsConst(patches)) {
            const ProductIniLine& line = patch.second;
            if (!patched.contains(line.target()))
                continue;
            addChecked(installDir, line.target(), line.installedHash(), line.installedSize());
            addChecked(tempDir, patch.first, line.hash(), line.size());
        }
        return true;
    });
}

quint64 DigestPrefetch::pendingBytes() const
{
    quint64 total = 0;
    for (const File& file : m_Files)
        total += *std::max_element(file.sizes.cbegin(), file.sizes.cend());
    return total;
}

void DigestPrefetch::run(int threads, const Progress& progress)
{
    if (m_Files.isEmpty())
        return;
    // Reported by thousandths, in order: the threads take turns to report.
    const quint64 total = pendingBytes();
    std::atomic<quint64> done{0};
    std::mutex reportLock;
    quint64 reported = 0;
    const auto read = [&](qint64 bytes) {
        const quint64 now = done.fetch_add(quint64(bytes)) + quint64(bytes);
        if (!progress || total == 0)
            return;
        const std::lock_guard<std::mutex> lock(reportLock);
        const quint64 thousandths = qMin<quint64>(now, total) * 1000 / total;
        if (thousandths > reported) {
            reported = thousandths;
            progress(qMin(now, total), total);
        }
    };
    if (threads <= 0)
        threads = QThread::idealThreadCount();
    threads = std::max(1, std::min(threads, int(m_Files.size())));

    // Largest first, so that no large file starts last and runs on alone.
    std::vector<int> order(size_t(m_Files.size()));
    std::iota(order.begin(), order.end(), 0);
    const auto largest = [this](int i) {
        const QVector<quint64>& sizes = m_Files.at(i).sizes;
        return *std::max_element(sizes.cbegin(), sizes.cend());
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return largest(a) > largest(b); });

    std::atomic<size_t> next{0};
    std::mutex claimedLock;
    QSet<QByteArray> claimed; // files taken by a thread: many names may lead to one
    std::vector<QHash<QByteArray, QByteArray>> found(static_cast<size_t>(threads));
    const auto work = [&](size_t slot) {
        for (size_t i; (i = next.fetch_add(1)) < order.size();) {
            const File& file = m_Files.at(order[i]);
            // As the reader opens it: never out of the root, never a fifo.
            const UniqueFd fd(openInstalledFile(file.root, file.path));
            struct stat before;
            if (!fd.isValid() || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0
                || !file.sizes.contains(quint64(before.st_size)))
                continue;
            const QByteArray id = fileIdentity(before);
            {
                const std::lock_guard<std::mutex> lock(claimedLock);
                if (claimed.contains(id))
                    continue;
                claimed.insert(id);
            }
            // A file written to while it was read has other times after.
            QByteArray digest;
            struct stat after;
            if (CheckSigFunc::sha512OfOpenFile(fd.get(), qint64(before.st_size), &digest, read)
                && ::fstat(fd.get(), &after) == 0 && fileIdentity(after) == id)
                found[slot].insert(id, digest);
        }
    };
    // The calling thread works too; a thread that cannot be started leaves
    // its share to the others.
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work, size_t(t));
        } catch (const std::system_error&) {
            break;
        }
    }
    work(0);
    for (std::thread& helper : helpers)
        helper.join();
    for (const QHash<QByteArray, QByteArray>& part : found) {
        for (auto it = part.cbegin(); it != part.cend(); ++it)
            m_Digests.insert(it.key(), it.value());
    }
    qDebug() << "Digested" << m_Digests.size() << "files ahead of" << m_Files.size() << "listed, on"
             << int(helpers.size()) + 1 << "threads";
    // Only the digests are asked for from now on.
    m_Files = QVector<File>();
    m_Index = QHash<QString, int>();
}

bool DigestPrefetch::find(const struct stat& st, QByteArray* sha512) const
{
    const auto known = m_Digests.constFind(fileIdentity(st));
    if (known == m_Digests.constEnd())
        return false;
    *sha512 = known.value();
    return true;
}
