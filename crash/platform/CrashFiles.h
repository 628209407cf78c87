#pragma once

// Crash files hold process memory and the crashed program's paths: they are created for the owner
// only, never through a link, and only as regular files of ours.

#include <cstddef>
#include <cstdio>
#include <string>

namespace Vey::Debug::Platform {

// The crash folder is resolved once, at start: opened to a descriptor, following only links owned by
// root or by this process's user, and kept only when it is a folder of this process's user that no
// one else can write to (for a user other than root, the user's group may). From then on a crash file whose
// path names a file directly in that folder is opened, made, read or removed through the descriptor by its
// name (never following a link), so a link changed on the way to the folder later changes nothing. Other
// paths are opened as they are. A new folder replaces the last; false (and no folder) when it cannot be
// opened so.
[[nodiscard]] bool OpenCrashFolder(const char* path);
// Forgets the folder (tests).
void CloseCrashFolder();

// Removes a crash file, through the crash folder when it lies there. False when it could not be.
[[nodiscard]] bool RemoveCrashFile(const char* path);

// Opens path for writing, created or truncated, mode 0600 whatever the file had before. Refuses a
// link, anything but a regular file, and a file of another user. -1 on failure.
[[nodiscard]] int OpenPrivateFileForWrite(const char* path);

// The same as a C stream for writing; null on failure.
[[nodiscard]] std::FILE* OpenPrivateStream(const char* path);

// Writes the whole buffer to path through OpenPrivateFileForWrite. False on any failure.
[[nodiscard]] bool WritePrivateFile(const char* path, const void* data, size_t size);

// Reads a regular file of at most maxSize bytes into out, without following a final link and
// without waiting on a FIFO or device put in its place. False when it is anything else.
[[nodiscard]] bool ReadRegularFile(const char* path, size_t maxSize, std::string& out);

// The last maxBytes bytes of a regular file (the whole file when smaller), with the same care as
// ReadRegularFile but no limit on the file's size.
[[nodiscard]] bool ReadFileTail(const char* path, size_t maxBytes, std::string& out);

// The last maxBytes bytes of `name` in `folder`: the folder is opened once (not through a link) and
// the file through it, without following a link or waiting on a FIFO, and only read when it is a
// regular file of this process's user with a single link. With a crash folder open, only a file of
// that folder is read, through its descriptor. False otherwise.
[[nodiscard]] bool ReadOwnFileTail(const char* folder, const char* name, size_t maxBytes, std::string& out);

// Reserves "<folder>temp<digits>.tmp": created empty, exclusively, mode 0600. False when no name
// fits into capacity or none could be created. With `folder` null, the crash folder.
[[nodiscard]] bool ReservePrivateTempFile(const char* folder, char* out, size_t capacity);

} // namespace Vey::Debug::Platform
