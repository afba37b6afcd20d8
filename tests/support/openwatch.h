#ifndef QND_TESTS_OPENWATCH_H
#define QND_TESTS_OPENWATCH_H

#include <QFile>
#include <QString>

#include <cerrno>
#include <sys/inotify.h>
#include <unistd.h>

// Counts, from its construction on, the opens and reads of a folder and of
// the entries right in it (a fifo's open included, which nothing else would
// show when it does not block): the proof that code left them alone.
class OpenWatch
{
public:
    explicit OpenWatch(const QString& folder) : m_Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        m_Valid =
            m_Fd >= 0 && ::inotify_add_watch(m_Fd, QFile::encodeName(folder).constData(), IN_OPEN | IN_ACCESS) >= 0;
    }
    ~OpenWatch()
    {
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool isValid() const { return m_Valid; }
    // Opens (the folder's own included) and reads seen so far; -1 when the
    // watch could not be set.
    int opens() { return collect() ? m_Opens : -1; }
    int entryOpens() { return collect() ? m_Opens - m_FolderOpens : -1; }
    int reads() { return collect() ? m_Reads : -1; }

private:
    bool collect()
    {
        if (!m_Valid)
            return false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_Fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 && errno == EAGAIN;
            for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                m_Opens += (event->mask & IN_OPEN) ? 1 : 0;
                m_FolderOpens += (event->mask & IN_OPEN) && (event->mask & IN_ISDIR) ? 1 : 0;
                m_Reads += (event->mask & IN_ACCESS) ? 1 : 0;
                at += ssize_t(sizeof(inotify_event)) + ssize_t(event->len);
            }
        }
    }

    int m_Fd;
    bool m_Valid = false;
    int m_Opens = 0;
    int m_FolderOpens = 0;
    int m_Reads = 0;
};

#endif // QND_TESTS_OPENWATCH_H
