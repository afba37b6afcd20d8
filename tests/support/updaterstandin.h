#ifndef QND_TESTS_UPDATERSTANDIN_H
#define QND_TESTS_UPDATERSTANDIN_H

#include "buildrecord.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>

// A stand-in for the built updater program in a published tree: a script
// followed by a build record, which is what the publisher reads of an
// updater. The record is this build's (its key is the one the tests sign
// with) unless another key's DER bytes or other hosts are given; a script
// that is run must end (exit, exec) before the record.
inline QByteArray updaterStandIn(const QByteArray& script = "#!/bin/sh\n# the updater\nexit 0\n",
                                 const QByteArray& keyDer = QByteArray(),
                                 const QByteArray& versionQueryHost = "versions.example.net",
                                 const QByteArray& fileServerHost = "files.example.net")
{
    BuildRecord record = qnd_build_record;
    if (!keyDer.isEmpty()) {
        std::memset(record.key, 0, sizeof record.key);
        std::memcpy(record.key, keyDer.constData(), std::min(sizeof record.key, size_t(keyDer.size())));
    }
    const auto setHost = [](unsigned char* field, const QByteArray& host) {
        std::memset(field, 0, kBuildRecordHostSize);
        std::memcpy(field, host.constData(), std::min(kBuildRecordHostSize - 1, size_t(host.size())));
    };
    setHost(record.versionQueryHost, versionQueryHost);
    setHost(record.fileServerHost, fileServerHost);
    return script + QByteArray(reinterpret_cast<const char*>(&record), int(sizeof record));
}

#endif // QND_TESTS_UPDATERSTANDIN_H
