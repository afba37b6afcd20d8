#ifndef QND_PROTOBUFHELPER_H
#define QND_PROTOBUFHELPER_H

// Checks that the protobuf runtime is one the version-query messages can use;
// a mismatch is reported and ends the process inside the protobuf library.
void protobufHelperInit();
// Releases the protobuf library's global data at shut-down.
void protobufHelperShutdown();

#endif // QND_PROTOBUFHELPER_H
