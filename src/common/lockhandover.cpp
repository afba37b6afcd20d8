#include "lockhandover.h"

#include "fdio.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char kRequest = 'T';
const char kDescriptor = 'L';
const char kKept = 'K';
const char kRefused = 'R';

long long nowMs()
{
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Between two calls of a watch's idle: short enough for a window to
// paint smoothly.
const int kSliceMs = 50;
// After the other end has gone without an answer, how long the first step
// still looks for its program's end: a process closes its descriptors
// before its exit can be seen.
const int kGoneGraceMs = 2000;

// Waits until fd can be read or the time is up, calling idle between short
// waits when there is one; a closed other end counts as readable (the read
// then says so).
bool readable(int fd, int waitMs, const std::function<void()>& idle = {})
{
    const long long deadline = nowMs() + waitMs;
    for (;;) {
        const long long left = deadline - nowMs();
        if (left < 0)
            return false;
        if (idle)
            idle();
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, int(idle ? qMin<long long>(left, kSliceMs) : left));
        // Interrupted, or a slice of the wait over: poll again with what is
        // left of it.
        if ((n < 0 && errno == EINTR) || n == 0)
            continue;
        return n > 0;
    }
}

// One byte, or 0 when the other end has closed or sent something else.
char readByte(int fd)
{
    char c = 0;
    return retryOnEintr([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT); }) == 1 ? c : 0;
}

bool sendByte(int fd, char c)
{
    return retryOnEintr([&] { return ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT); }) == 1;
}

// Whether the watched program has ended, or ends within waitMs.
bool endsWithin(const LockHandOver::Watch& watch, int waitMs)
{
    if (!watch.ended)
        return false;
    const long long deadline = nowMs() + waitMs;
    while (!watch.ended()) {
        if (nowMs() >= deadline)
            return false;
        if (watch.idle)
            watch.idle();
        ::poll(nullptr, 0, kSliceMs);
    }
    return true;
}

// The lock's descriptor, and errFd when it is open, in one message.
bool sendDescriptors(int fd, int lockFd, int errFd)
{
    int fds[2] = {lockFd, errFd};
    const int count = errFd >= 0 && ::fcntl(errFd, F_GETFD) != -1 ? 2 : 1;
    char data = kDescriptor;
    iovec part{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    std::memset(control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, count * sizeof(int));
    return retryOnEintr([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT); }) == 1;
}

int intOption(int fd, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && size == sizeof value ? value : -1;
}

} // namespace

const char* const LockHandOver::handOverVariable = "QND_INSTALL_LOCK_HANDOVER";

bool LockHandOver::makePair(int fds[2])
{
    // Packets: a request and an answer are one message each, never merged
    // or split.
    return ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0;
}

LockHandOver::Served LockHandOver::serve(int fd, int lockFd, int errFd, int waitMs, int answerMs, const Watch& watch)
{
    const long long deadline = nowMs() + waitMs;
    bool gone = false;
    for (;;) {
        const long long left = deadline - nowMs();
        if (left < 0)
            return NotAsked;
        if (!gone) {
            if (!readable(fd, int(qMin<long long>(left, watch.ended ? kSliceMs : left)), watch.idle))
                continue;
            if (readByte(fd) == kRequest)
                break;
            // Closed, or spoke out of turn: it will not ask. Whether its
            // program ends is told by the watch alone, within the wait.
            gone = true;
            if (!watch.ended)
                return NotAsked;
        } else {
            if (watch.idle)
                watch.idle();
            ::poll(nullptr, 0, int(qMin<long long>(left, kSliceMs)));
        }
        // A program that ended while another held its end open (a child
        // it started) may still ask through that one.
        if (gone && watch.ended())
            return Ended;
    }
    if (!sendDescriptors(fd, lockFd, errFd))
        return NotKept;
    if (!readable(fd, answerMs, watch.idle))
        return NotKept;
    const char answer = readByte(fd);
    if (answer == kKept)
        return Kept;
    // Gone without an answer: it took what it was sent along when it died.
    return answer == 0 && endsWithin(watch, kGoneGraceMs) ? Ended : NotKept;
}

bool LockHandOver::isHandOverSocket(int fd)
{
    struct stat info;
    if (fd <= STDERR_FILENO || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return false;
    if (intOption(fd, SO_DOMAIN) != AF_UNIX || intOption(fd, SO_TYPE) != SOCK_SEQPACKET)
        return false;
    // Anyone may connect a local socket; only our own first step may hand
    // us a lock.
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.pid > 0
        && peer.uid == ::geteuid();
}

int LockHandOver::request(int fd, int waitMs, int* errFd)
{
    if (errFd)
        *errFd = -1;
    if (!sendByte(fd, kRequest) || !readable(fd, waitMs))
        return -1;
    char data = 0;
    iovec part{&data, 1};
    // Room for more than two: whatever else arrives is closed, not leaked.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = retryOnEintr([&] { return ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    if (got < 0)
        return -1;
    UniqueFd received[2];
    size_t taken = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0))
            continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one = -1;
            std::memcpy(&one, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            UniqueFd arrived(one);
            if (taken < 2)
                received[taken++] = std::move(arrived);
        }
    }
    if (got != 1 || data != kDescriptor || (message.msg_flags & MSG_CTRUNC) != 0)
        return -1;
    if (errFd)
        *errFd = received[1].release();
    return received[0].release();
}

void LockHandOver::answer(int fd, bool kept)
{
    sendByte(fd, kept ? kKept : kRefused);
}
