#ifndef LOCKHANDOVER_H
#define LOCKHANDOVER_H

#include <functional>

// Passes a held lock's descriptor from the first step of a self-update to
// the second, and only when the second asks for it. The first step starts
// the second with one end of a socket pair open in it, named by
// handOverVariable: a second step that knows nothing of this holds a
// socket, never the lock, and takes the lock its own way once the first
// step has ended. One that knows asks, receives the descriptor and says
// whether it kept it, so that no start in between can take the lock.
//
// The first step's standard error goes along with the lock: the second
// step was started writing its own into a file, so that a second step that
// dies before it asks can be told about, and writes where the first step
// did once it has taken over.
class LockHandOver
{
public:
    LockHandOver() = delete;

    static const char* const handOverVariable;

    // How long the first step waits for the second to ask for the lock, and
    // then for its answer; a second step that has not taken over by then is
    // ended and the run fails.
    static const int requestWaitMs = 20000;
    static const int answerMs = 5000;
    // How long a second step that was not handed the lock (started by hand
    // from the session's folder) waits for the updater that holds it to end:
    // longer than any first step can hold it while it hands over.
    static const int stepTwoLockWaitMs = 30000;

    // How a hand-over ended, seen from the first step.
    enum Served {
        Kept,     // the second step asked and kept the lock
        NotKept,  // it asked, and refused or did not answer in time
        NotAsked, // it did not ask within the wait (it may have closed the socket and lived on)
        Ended     // its program ended before it asked, or asked and ended without an answer
    };

    // What the first step watches while it waits.
    struct Watch
    {
        // Whether the started program has ended; empty: not watched.
        std::function<bool()> ended;
        // Called between short waits, so that the first step's window
        // keeps painting.
        std::function<void()> idle;
        // Ends the started program and whatever it started, when it did not
        // take over: called before the first step takes its lock back.
        std::function<void()> stop;
    };

    // A connected pair, both ends close-on-exec: fds[0] stays with the
    // first step, fds[1] is for the second.
    static bool makePair(int fds[2]);
    // First step: waits up to waitMs for a request on fd, sends lockFd and,
    // when it is open, errFd, and waits up to answerMs for the answer.
    static Served serve(int fd, int lockFd, int errFd, int waitMs, int answerMs, const Watch& watch = Watch());

    // Whether fd is the second step's end of such a pair: a connected local
    // packet socket whose other end is held by a process of this user.
    static bool isHandOverSocket(int fd);
    // Second step: asks over fd and returns the descriptor received,
    // close-on-exec, or -1 when none comes within waitMs; *errFd gets the
    // first step's standard error when it came along, else -1.
    static int request(int fd, int waitMs, int* errFd = nullptr);
    // Second step: tells the first whether the descriptor was kept.
    static void answer(int fd, bool kept);
};

static_assert(LockHandOver::stepTwoLockWaitMs > LockHandOver::requestWaitMs + LockHandOver::answerMs,
              "a second step must outwait a first step that is handing over");

#endif // LOCKHANDOVER_H
