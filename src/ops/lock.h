// One server per working folder: an exclusive lock on a file of the folder,
// held for the life of the process. Two servers writing the same record files
// and logs would interleave them.
#pragma once
#include <cstddef>

constexpr const char* LOCK_FILE_NAME = "ZubServer.lock";

// Takes the lock of the current folder before anything in it is read or
// written; the file then holds this process's id. When another process holds
// it, or the file can't be opened, returns false with the sentence for
// standard error in `error`; the folder is left as it was. The lock is
// held until the process ends.
bool ryLockTake(char* error, size_t errorSize);
