#include "unpackerfactory.h"

#include "fileunpacktaskspecification_lzma2.h"
#include "fileunpacktaskspecification_zip.h"
#include "productininames.h"

#include <QFileInfo>

bool isPackedDownload(const QString& download)
{
    return QFileInfo(download).fileName().endsWith(productIniPackedSuffix);
}

SlowFileOpSpecification* newUnpackTask(RollbackDataList* list, const QString& download, const QString& destination,
                                       quint64 outputLimit, QObject* parent, qreal weight)
{
    if (isPackedDownload(download)) {
        auto* task = new FileUnpackTaskSpecification_lzma2(list, download, destination, parent, weight);
        task->setOutputLimit(outputLimit);
        return task;
    }
    return new FileUnpackTaskSpecification_zip(list, download, destination, parent, weight);
}

bool unpackDownloadTo(const QString& download, const QString& out, quint64 outputLimit)
{
    return isPackedDownload(download) ? FileUnpackFunc_lzma2::unpackTo(download, out, outputLimit)
                                      : FileUnpackFunc_Zip::unzipTo(download, out);
}
