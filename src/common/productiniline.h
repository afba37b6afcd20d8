#ifndef PRODUCTINILINE_H
#define PRODUCTINILINE_H

#include <QString>
#include <QStringList>

// The value of a file line or a patch line of the product ini, read the one
// way the updater reads it. The updater's reader, the shape check, the
// publisher's verifier and its scan of published versions all read lines
// through here: a line that two of them read differently could pass the
// verifier and still stop every client.
//
// The value is split on "::" with empty parts kept:
//   whole file    hash::size                                        2 parts
//   packed file   hash::size::installedHash::installedSize::target  5 parts
//   patch         hash::size::baseHash::baseSize::target            5 parts
// Parts 1 and 2 are the served file's SHA-512 hex digest and size; a packed
// line's parts 3 and 4 are those of the file it unpacks to, a patch line's
// those of the installed file it applies to.
class ProductIniLine
{
public:
    explicit ProductIniLine(const QString& value);

    int partCount() const { return int(m_Parts.size()); }
    bool isWhole() const { return partCount() == 2; }
    // The shape of a packed-file line and of every patch line.
    bool isFivePart() const { return partCount() == 5; }
    // The shapes the reader takes for a file line; it skips the others.
    bool isFileLine() const { return isWhole() || isFivePart(); }

    QString hash() const { return part(0); }
    quint64 size() const { return m_Size; }
    QString installedHash() const { return isFivePart() ? part(2) : QString(); }
    quint64 installedSize() const { return m_InstalledSize; }
    QString target() const { return isFivePart() ? part(4) : QString(); }

    // Every size of the line is a decimal number a download can take; the
    // sizes read as 0 otherwise.
    bool sizesValid() const { return m_SizesValid; }
    // Every digest of the line is empty (a signature check instead) or
    // SHA-512 hex.
    bool digestsValid() const;

    // The file a file line with this key leaves installed: its name, and the
    // digest and size it must have. A packed line without a target is
    // installed as it is served, under its key.
    struct Installed
    {
        QString name;
        QString hash;
        quint64 size = 0;
    };
    Installed installed(const QString& key) const;

    // A size as the reader takes it: decimal digits only, within a signed
    // 64-bit length (the download's).
    static bool readSize(const QString& text, quint64* size);
    // Empty, or 128 hex digits of either case.
    static bool isDigest(const QString& text);

private:
    QString part(int i) const { return m_Parts.value(i); }

    QStringList m_Parts;
    quint64 m_Size = 0;
    quint64 m_InstalledSize = 0;
    bool m_SizesValid = false;
};

#endif // PRODUCTINILINE_H
