// Whole-file rewrites that survive a crash and a power cut, an append that
// says when it failed, content files opened without ever blocking, and the
// file calls behind them, which tests can make fail.
#pragma once
#include <cstdint>
#include <cstdio>

// The file calls a test can make fail.
enum class FileOp : int { Open = 0, Write = 1, Fsync = 2, Rename = 3 };
constexpr int FILE_OP_COUNT = 4;

// Makes the nth call of op from now (1 = the next one) fail with errorNumber,
// once; nth 0 takes the fault back. Opens of the temporary file and of its
// folder both count as opens, the fsyncs of the file and of its folder both
// as fsyncs.
void ryFilesFailAt(FileOp op, int nth, int errorNumber);
void ryFilesClearFaults();

// Writes the whole file: a fresh temporary file in the same folder (created
// exclusively, never through a link), flushed to the disk, renamed over the
// old file, then the folder flushed, so that a crash or a power cut leaves
// the old file or the new one. 0 on success, otherwise the errno of the step
// that failed; the old file is then left whole and no temporary file stays.
int ryFilesWriteDurable(const char* fileName, const void* bytes, uint32_t length);
// Appends the bytes at the end of the file (created when missing).
// 0 on success, otherwise the errno of the step that failed.
int ryFilesAppend(const char* fileName, const void* bytes, uint32_t length);

enum class ContentOpen : int { Ok = 0, CannotOpen = 1, NotRegular = 2 };
// Opens a file to read only when it is a regular file: a FIFO, a device, a
// folder or a socket is refused at once, without blocking on its open.
ContentOpen ryFilesOpenRegular(const char* fileName, FILE** file);
