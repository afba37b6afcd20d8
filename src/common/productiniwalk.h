#ifndef PRODUCTINIWALK_H
#define PRODUCTINIWALK_H

#include "productiniline.h"
#include "productininames.h"

#include <QSettings>
#include <QString>
#include <QStringList>

// The one walk over a product ini's groups and lines. The updater's reader,
// its digest prefetch, the shape check, the publisher's verifier and its
// scan of published versions all walk an ini through here, so that none of
// them takes a group or a line for what another does not.

// Whether group names a folder on the file server: the delete and install
// command groups hold no files.
inline bool isProductIniFileGroup(const QString& group)
{
    return group != productIniDeleteGroup && group != productIniPreInstallGroup && group != productIniPostInstallGroup;
}

// The keys of one group of ini, none when it has no such group. Leaves ini
// at its top level.
inline QStringList productIniGroupKeys(QSettings& ini, const QString& group)
{
    ini.beginGroup(group);
    const QStringList keys = ini.allKeys();
    ini.endGroup();
    return keys;
}

// Calls f(group, keys) for each group of ini in the ini's order, inside that
// group (so ini.value(key) reads its lines), and stops after an f that
// returns false; false when one did. Leaves ini at its top level.
template <typename F> bool forEachProductIniGroup(QSettings& ini, F&& f)
{
    const QStringList groups = ini.childGroups();
    for (const QString& group : groups) {
        ini.beginGroup(group);
        const bool goOn = f(group, ini.allKeys());
        ini.endGroup();
        if (!goOn)
            return false;
    }
    return true;
}

// Calls f(group, key, line) for each line of the file groups that has the
// two or five parts of a file line; patch lines are not file lines.
template <typename F> void forEachProductIniFileLine(QSettings& ini, F&& f)
{
    forEachProductIniGroup(ini, [&](const QString& group, const QStringList& keys) {
        if (!isProductIniFileGroup(group))
            return true;
        for (const QString& key : keys) {
            if (key.endsWith(productIniPatchSuffix))
                continue;
            const ProductIniLine line(ini.value(key).toString());
            if (line.isFileLine())
                f(group, key, line);
        }
        return true;
    });
}

#endif // PRODUCTINIWALK_H
