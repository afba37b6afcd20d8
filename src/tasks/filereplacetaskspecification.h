#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "installpath.h"
#include "replacefiledata.h"
#include "rollback.h"

#include <QHash>
#include <QString>

#include <memory>

class Configuration;
class ReplaceJournal;

// Brings one entry of the replacement list into the install directory: a plain
// copy, or an unpack or patch, always into a part file in the journal's
// private folder. Only when the part is flushed to the disk and has the
// expected SHA-512 digest is it renamed over the installed name in one step,
// after the old file has been kept aside as a hard link (where none can be
// made: a copy, or for a link a link with the same text) and the change
// noted in the journal. So the installed path always holds either the old
// or the new file, and the old one can be put back until the session ends.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // journal is the list's (not owned). Without one the entry keeps a journal
    // of its own for as long as it runs: its change is then final once it
    // has finished.
    FileReplaceTaskSpecification(const ReplaceFileData& entry, RollbackDataList* parentRollback,
                                 Configuration* configuration, QObject* parent, qreal weight,
                                 ReplaceJournal* journal = nullptr);
    ~FileReplaceTaskSpecification() override;

    void execute() override;
    void reset() override;

    // Gives one file mode 0755 when its name or complete suffix is listed as
    // executable; reads no field of the task. For inis without execute bits.
    // False with the reason in *error when it could not be set.
    static bool makeSingleFileExecutable(const QString& path, QString* error);

    const RollbackDataList& rollbackList() const { return m_Rollback; }

    // The installed bytes the entry reads are already copied aside (by the
    // list, before any entry changed a file that a link leads to).
    void setBaseCopied() { m_BaseCopied = true; }
    // The results that entries of the list have made and checked, by
    // "<digest>:<size>", each kept in the journal's folder (not owned). An
    // entry whose result is among them copies it instead of patching or
    // unpacking again (many names of one program get one patch each), and
    // adds its own once checked.
    void shareResults(QHash<QString, QString>* made) { m_Made = made; }

protected:
    void subtasksDone() override;

private:
    void makeSubtasksAndStart();
    // Keeps the installed file aside, notes the change and renames the
    // checked part over the installed name; false with the reason in *error,
    // the installed file then untouched.
    bool putInPlace(QString* error);
    bool keepAside(const InstallLocation& at, const QString& backup, QString* error);
    // The mode the new file gets, given the replaced one's (-1 for none);
    // -1 leaves the part's.
    int installedMode(int oldMode) const;
    // The key of the entry's result among the shared ones; empty for an
    // entry that makes none (a whole-file copy, bytes kept).
    QString resultKey() const;
    // Keeps the checked part under another name in the journal's folder,
    // for the entries of the same result still to come.
    void shareResult();

    ReplaceFileData m_Entry;
    RollbackDataList* m_ParentRollback; // not owned
    RollbackDataList m_Rollback;
    Configuration* m_Configuration; // not owned
    ReplaceJournal* m_Journal;      // the list's, or m_OwnJournal
    std::unique_ptr<ReplaceJournal> m_OwnJournal;
    QString m_Installed;
    QString m_Part;
    bool m_BaseCopied = false;
    QHash<QString, QString>* m_Made = nullptr; // the list's, not owned
};

#endif // FILEREPLACETASKSPECIFICATION_H
