#ifndef UNPACKERFACTORY_H
#define UNPACKERFACTORY_H

#include "slowfileopspecification.h"

#include <QString>

// Whether a download is unpacked through the packed-file container (a name
// with the suffix "_lzma2_") rather than through gzip.
bool isPackedDownload(const QString& download);

// The task that unpacks a download into destination, by isPackedDownload.
// The unpacked file may have at most outputLimit bytes (the size that the
// signed product ini declares for it).
SlowFileOpSpecification* newUnpackTask(RollbackDataList* list, const QString& download, const QString& destination,
                                       quint64 outputLimit, QObject* parent, qreal weight);

// What that task writes, done here and now into out as it is (no part
// file): for a check of a published tree that must unpack as clients do.
bool unpackDownloadTo(const QString& download, const QString& out, quint64 outputLimit);

#endif // UNPACKERFACTORY_H
