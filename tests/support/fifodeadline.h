#ifndef QND_TESTS_FIFODEADLINE_H
#define QND_TESTS_FIFODEADLINE_H

#include <QFile>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

// Ends, from a deadline on, whatever open or read of the fifos hangs: they
// are opened for writing and closed again, which lets a blocked reader see
// their end. Code that wrongly opens one then fails its test instead of
// hanging it.
class FifoDeadline
{
public:
    FifoDeadline(const QStringList& fifos, int ms)
        : m_Thread([this, fifos, ms] {
              std::unique_lock<std::mutex> lock(m_Mutex);
              // Again and again once due: each open of a fifo may hang anew.
              for (int wait = ms; !m_Done.wait_for(lock, std::chrono::milliseconds(wait), [this] { return m_Stop; });
                   wait = 50) {
                  for (const QString& fifo : fifos) {
                      const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                      if (fd >= 0)
                          ::close(fd);
                  }
              }
          })
    {
    }
    ~FifoDeadline()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Done.notify_all();
        m_Thread.join();
    }
    FifoDeadline(const FifoDeadline&) = delete;
    FifoDeadline& operator=(const FifoDeadline&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Stop = false;
    std::thread m_Thread;
};

#endif // QND_TESTS_FIFODEADLINE_H
