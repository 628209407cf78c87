/*
 * Defines the flat settings record and the enum of service environments. The constructor fills in
 * the defaults, the program overwrites what it needs, and the manager works from a copy. Copying
 * duplicates the character arrays but not the text behind the mp pointers, which therefore has to
 * stay valid as long as the manager uses it.
 */
#pragma once

// The report library's configuration: a plain record a program fills and hands to the manager,
// which keeps its own copy.

#include <cstdint>

#include "base/allocator/ICoreAllocator.h"

namespace Vey::Kelvry {

struct ReportResult;
using ResultCallback = void (*)(const ReportResult* result, void* userData);

// Service environment.
enum class KelvryMode : int32_t { kThird = 0, kTest = 1, kProduction = 2 };

// The constructor clears the record with memset, so members that need a constructor of their own,
// such as std::string, must not be added.
struct KelvryConfig {
    KelvryConfig();

    bool isCrashEnabled() const { return mbCrashEnabled != 0; }
    bool isDesyncEnabled() const { return mbDesyncEnabled != 0; }
    bool isAssertEnabled() const { return mbAssertEnabled != 0; }
    bool isServerErrorEnabled() const { return mbServerErrorEnabled != 0; }
    bool isSessionEnabled() const { return mbSessionEnabled != 0; }
    uint8_t getCategoryCallstackDepth() const { return mnCategoryCallstackDepth; }
    bool isOptedIn() const { return mbOptIn != 0; }
    void setOptIn(bool optIn) { mbOptIn = optIn ? 1 : 0; }
    const char* getHashedDeviceId() const { return mHashedDeviceId; }
    const char* getHashedUserId() const { return mHashedUserId; }
    const char* getModuleInfo() const { return mModuleInfo; }

    // Null makes the manager fall back to the process's allocator and then to its own.
    Vey::Allocator::ICoreAllocator* mpAllocator;
    int32_t mMode;
    uint8_t mbIncludeScreenshot;
    uint8_t mbAssertScreenshot;
    // Level the manager starts from when it shrinks an image to fit the size limit; 4 or more
    // skips the attempts and drops the screenshot.
    int32_t mnScreenshotLevel;
    uint8_t mbReportAssertsInProduction;
    uint8_t mbIncludeMemoryDump;
    uint8_t mbRelativeCallstack;
    uint8_t mbWriteLocalReport;
    uint8_t mbWriteLocalEvent;
    uint8_t mbUpload;
    uint8_t mbAppendLocalFiles;
    const char* mpLocalReportPath;
    const char* mpLocalEventPath;
    const char* mpTitleId;
    const char* mpTitleIdType;
    const char* mpBuildSignature;
    uint8_t mbSendEvent;
    uint8_t mbSendReport;
    uint8_t mbAsyncAssertUpload;
    char mEventTypePrefix[64];
    char mReleaseType[64];
    char mPlatform[32];
    char mMacAddress[32];
    char mLocale[8];
    char mPersonaIdType[32];
    char mPersonaId[64];
    char mLevel[128];
    char mLevelName[64];
    char mDateOfBirth[16];
    char mCustomJson[1024];
    char mDidm[1024];
    char mPidm[256];
    char mExpInfo[128];
    char mSubs[1024];
    char mGameMode[64];
    char mModeType[64];
    char mGameType[64];
    char mMap[64];
    char mMid[128];
    char mGoid[128];
    uint8_t mbIsSession;
    uint8_t mbIsPlayer;
    uint8_t mbIsMlu;
    int64_t mGameId;
    // Nonzero gives up the oldest waiting report when a ring is full; zero refuses the new one.
    uint8_t mbOverwriteOldestPending;
    uint8_t mbAlternateCallstack;
    // 0 stops uploads that pass the manager's rate check, since an empty history already meets the
    // limit.
    uint32_t mnMaxUploadsPerMinute;
    void* mpResultUserData;
    ResultCallback mpResultCallback;
    uint8_t mbOptIn;
    char mHashedDeviceId[256];
    char mHashedUserId[256];
    char mModuleInfo[30720];
    uint8_t mbCrashEnabled;
    uint8_t mbDesyncEnabled;
    uint8_t mbAssertEnabled;
    uint8_t mbServerErrorEnabled;
    uint8_t mbSessionEnabled;
    uint8_t mnCategoryCallstackDepth;
};

} // namespace Vey::Kelvry
