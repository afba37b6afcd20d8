#ifndef QND_PUBLISH_PACKEDFILE_H
#define QND_PUBLISH_PACKEDFILE_H

// The LZMA2 form of a file, written as it is read: the publisher packs files
// of any size in the memory of the encoder alone.

#include <QString>

// The packed-file container stores a plain file's size in 32 bits.
constexpr qint64 kMaxPackedFileBytes = 0xFFFFFFFFLL;

// Writes destination as the packed-file container of source in its plain
// form (one LZMA2 block), byte for byte what the engine's GenerateLzmaFile
// writes without preprocessing, but reading source in chunks rather than
// holding it and the packed bytes in memory. Empty on success, otherwise why
// not, in words.
QString writePackedFile(const QString& source, const QString& destination);

#endif // QND_PUBLISH_PACKEDFILE_H
