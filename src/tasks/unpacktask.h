#ifndef UNPACKTASK_H
#define UNPACKTASK_H

#include "slowfileopspecification.h"

// The work object of an unpack task: unpackInto() fills out from the source,
// and run() puts the result in place as produce() does.
class UnpackFunc : public SlowFileOpFunc
{
    Q_OBJECT
public:
    using SlowFileOpFunc::SlowFileOpFunc;

    bool run() override;

protected:
    virtual bool unpackInto(const QString& out) = 0;
    // The word that starts the debug line of a finished run.
    virtual const char* logName() const = 0;
};

// The task of an unpacker; verb names the failure ("Could not <verb> ...").
class UnpackTaskSpecification : public SlowFileOpSpecification
{
    Q_OBJECT
public:
    UnpackTaskSpecification(const char* verb, RollbackDataList* list, const QString& source, const QString& destination,
                            QObject* parent, qreal weight);
};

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

#endif // UNPACKTASK_H
