#ifndef QND_TESTS_OWNAPPDIR_H
#define QND_TESTS_OWNAPPDIR_H

#include "globals.h"

#include <QString>
#include <QTemporaryDir>

// An application directory of the test's own, empty at first, for as long
// as this lives: the updater's "update.ini", its installation lock and
// whatever else it keeps beside its program go there rather than beside the
// test program, which every test process of that build directory shares
// (ctest runs them in parallel), so no test can hold up or disturb another.
class OwnAppDir
{
public:
    OwnAppDir()
    {
        if (m_Dir.isValid())
            setApplicationDirPathForTests(m_Dir.path());
    }
    ~OwnAppDir() { setApplicationDirPathForTests(QString()); }
    OwnAppDir(const OwnAppDir&) = delete;
    OwnAppDir& operator=(const OwnAppDir&) = delete;

    bool isValid() const { return m_Dir.isValid(); }
    QString path() const { return m_Dir.path(); }

private:
    QTemporaryDir m_Dir;
};

#endif // QND_TESTS_OWNAPPDIR_H
