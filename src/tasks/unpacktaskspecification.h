#ifndef UNPACKTASKSPECIFICATION_H
#define UNPACKTASKSPECIFICATION_H

#include "slowfileopspecification.h"

// The base of both unpackers (gzip and the packed-file container); which one
// a download needs is unpackerfactory's choice.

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

#endif // UNPACKTASKSPECIFICATION_H
