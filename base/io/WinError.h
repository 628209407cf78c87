/*
 * Names Windows error numbers as plain constants, so that code on any platform can report and
 * compare them without a Windows header.
 */
#pragma once

#include <cstdint>

// Windows error values that the I/O library reports as stream states, on every platform.
namespace Vey::IO::Error {

// The values here fit in int32_t, the type IStream::GetState returns, and none is negative, so
// none collides with kStateNotOpen (-2).
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
// Windows has two codes for a name that is taken, this one and kAlreadyExists (183), so a test for
// that case may need both.
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kNegativeSeek = 131;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kIoDevice = 1117;

} // namespace Vey::IO::Error
