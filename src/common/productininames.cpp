#include "productininames.h"

QString iniBaseName(TargetKind kind)
{
    return QString::fromLatin1(kind != TargetKind::Updater ? "client" : "update") + QStringLiteral("_linux_amd64");
}

QString productIniFileName(TargetKind kind)
{
    return (kind == TargetKind::Client ? QStringLiteral("qnd_") : QString()) + iniBaseName(kind)
        + QStringLiteral(".ini");
}

QStringList updaterOwnNames(TargetKind kind)
{
    QStringList names{sessionRecordName, replaceFolderName, installLockFileName, newUpdaterFolderName};
    if (kind == TargetKind::Client)
        names << updaterProgramName;
    return names;
}

bool isReservedClientName(const QString& relativeName)
{
    if (updaterOwnNames(TargetKind::Client).contains(relativeName) || relativeName.startsWith(settingsRewritePrefix))
        return true;
    // The folders among them are the updater's with all they hold.
    for (const QLatin1String& folder : {updaterProgramName, replaceFolderName, newUpdaterFolderName}) {
        if (relativeName.startsWith(folder + QLatin1Char('/')))
            return true;
    }
    return false;
}
