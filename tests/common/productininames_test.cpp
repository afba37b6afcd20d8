#include "productininames.h"

#include <gtest/gtest.h>

// The updater's own files are reserved by name, its folders and its program
// with all below them, and the names of its settings' rewrite copies; a name
// that only starts like one is the client's.
TEST(ProductIniNamesTest, ReservesTheUpdatersOwnNamesForAClient)
{
    const struct
    {
        const char* name;
        bool reserved;
    } rows[] = {
        {"update", true},
        {"update/x", true},
        {"update.ini", true},
        {".qnd-lock", true},
        {".qnd-replace", true},
        {".qnd-replace/a/b", true},
        {".qnd-updater", true},
        {".qnd-updater/update", true},
        // What a kill during a rewrite of the settings may leave, removed at
        // the next start: a client file of such a name would go at every start.
        {".qnd-update.ini.Ab12cd", true},
        {"bin/.qnd-update.ini.Ab12cd", false},
        {"updater", false},
        {"update.ini.bak", false},
        {".qnd-replacement", false},
        {"bin/update", false},
        {"bin/.qnd-lock", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(isReservedClientName(QString::fromLatin1(row.name)), row.reserved) << row.name;
    EXPECT_FALSE(updaterOwnNames(TargetKind::Updater).contains(updaterProgramName));
    EXPECT_TRUE(updaterOwnNames(TargetKind::Client).contains(updaterProgramName));
}
