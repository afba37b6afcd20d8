#ifndef TARGETKIND_H
#define TARGETKIND_H

// What a run updates. Updater: the updater updates itself (the first step of
// a self-update); Client: the client is updated, and with it the updater's
// files that the client's tree carries. The debug log shows the numbers.
//
// Only these two values are ever made: "--clientupdate" on the command line
// gives Client and any other start Updater; the publisher's --updater gives
// Updater and its absence Client. Each reader still keeps its own reading of
// any other value: some take every kind but Updater for a client (the
// product ini's base name, the window's step line and the program it starts
// next), the others only Client.
enum class TargetKind : int {
    Updater = 0,
    Client = 1,
};

#endif // TARGETKIND_H
