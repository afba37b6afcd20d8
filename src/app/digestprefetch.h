#ifndef DIGESTPREFETCH_H
#define DIGESTPREFETCH_H

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <functional>

#include <sys/stat.h>

class QSettings;

// The SHA-512 digests of the files that the product-ini reader will check,
// made ahead of its walk on all cores: the walk asks about one file after
// another, and would otherwise hash them on one core.
//
// A digest is kept by the identity of the file it was made of
// (fileIdentity, taken before and after the read), never by name: the walk
// opens each file itself and takes a digest only for the same unchanged
// file. Whatever is not here the walk still hashes itself, so a file
// missed, changed or failed here costs time, never a wrong answer.
class DigestPrefetch
{
public:
    // A file to digest when it is a regular file of one of the sizes given:
    // path below root, reached as the reader reaches it (links resolved by
    // hand, never out of root, nothing but a regular file opened).
    void add(const QString& root, const QString& path, quint64 size);

    // Adds the files that the reader's digest checks of ini may read: each
    // installed name at the size of its line (and of its group's patches'
    // bases, for a packed line), each download (and, in an updater run, each
    // installed name) in tempDir at its size. Lines checked against a
    // signature are left to the reader.
    void addIniFiles(QSettings& ini, const QString& installDir, const QString& tempDir, bool updaterRun);

    // The bytes that run() would read at most: each listed file at its
    // largest size.
    quint64 pendingBytes() const;

    // Called with the bytes digested so far and pendingBytes(), each time
    // another thousandth is done, never with less than before, one call at
    // a time, from any of run()'s threads.
    using Progress = std::function<void(quint64 done, quint64 total)>;

    // Digests every file added so far, on at most threads threads of its
    // own (0: one per core), each streaming its file through a bounded
    // buffer; the list is then emptied.
    void run(int threads = 0, const Progress& progress = {});

    // The digest of the file whose fstat is st, when one was made of it.
    bool find(const struct stat& st, QByteArray* sha512) const;

    int digestCount() const { return m_Digests.size(); }

private:
    struct File
    {
        QString root;
        QString path;
        QVector<quint64> sizes; // those a check of it would read
    };
    QVector<File> m_Files;
    QHash<QString, int> m_Index; // path -> index in m_Files
    QHash<QByteArray, QByteArray> m_Digests;
};

#endif // DIGESTPREFETCH_H
