#ifndef BUILDRECORD_H
#define BUILDRECORD_H

// What a built updater says about itself in one block of its bytes: the
// public key it checks every product ini with and the hosts it asks. A
// publisher finds the block by the marker at its start and tells whether the
// program it ships can accept what it signs and reach its servers. The
// program itself reads only the key (crypt_builtin_key is its key block).

#include "crypt.h"

#include <cstddef>

// Padded with zeros to the whole field.
#define QND_BUILD_RECORD_MARKER "Quendrail 3 updater build record"

constexpr std::size_t kBuildRecordMarkerSize = 48;
// Each host is a NUL-terminated text of fewer bytes (bytes, so that no
// character of a configured host can break the build).
constexpr std::size_t kBuildRecordHostSize = 256;

struct BuildRecord
{
    char marker[kBuildRecordMarkerSize];
    unsigned char key[crypt_key_block_size];
    unsigned char versionQueryHost[kBuildRecordHostSize];
    unsigned char fileServerHost[kBuildRecordHostSize];
};

// This build's record.
extern const BuildRecord qnd_build_record;

#endif // BUILDRECORD_H
