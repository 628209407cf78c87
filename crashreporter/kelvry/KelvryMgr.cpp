/*
 * Takes in crash, desync, server error, session and assert reports plus saved report files, and
 * works on one at a time. An idle manager builds and submits a report at once; while mBusy names
 * another, a copy goes into that kind's ring, except for files, which are turned away. Crashes are
 * sent before the call returns, while the other kinds can leave an uploader running. update has to
 * be called regularly: it advances that uploader, returns the manager to idle and drains the
 * rings. The session id and sequence counter are shared by the process.
 */
#include "crashreporter/kelvry/KelvryMgr.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "base/allocator/MallocAllocator.h"
#include "base/stdc/StdCPrintf.h"
#include "base/stdc/StdCStrto.h"
#include "base/thread/ThreadAnnotations.h"
#include "crashreporter/kelvry/Crc64.h"
#include "crashreporter/kelvry/StackWalk.h"
#include "netsdk/platform/netlib.h"

namespace Vey::Kelvry {

namespace {

// Guards the id shared by the managers of the process. reportAssert takes it while holding the
// manager's own mutex, so code holding this one must not go on to lock a manager.
Vey::Thread::StdMutex gSessionMutex;
char gSessionId[33] VEY_GUARDED_BY(gSessionMutex) = {};
// fetch_add hands out the value before the increment, so the first report through
// generateAndSubmit gets 0; NextSequenceNumber looks at the counter without claiming a number.
std::atomic<int32_t> gSequence{0};

// Used only when neither the configuration nor the process names an allocator.
vyx::foundation::MallocAllocator& fallbackAllocator() {
    static vyx::foundation::MallocAllocator allocator("Kelvry");
    return allocator;
}

Vey::Allocator::ICoreAllocator* chooseAllocator(Vey::Allocator::ICoreAllocator* configured) {
    if (configured != nullptr) {
        return configured;
    }
    if (Vey::Allocator::ICoreAllocator* process = Vey::Allocator::GetDefaultAllocator()) {
        return process;
    }
    return &fallbackAllocator();
}

constexpr int32_t kMaxQueuedAttachment = kMaxReportSize;
// One round sends at most one entry, so this is enough to empty five full rings in one update, yet
// it ends the loop if sending keeps adding new entries.
constexpr int32_t kMaxDrainRounds = 5 * kPendingRingSize;

// Pixels of a queued report may be gone by the time it is sent.
ScreenshotImage withoutPixels(const ScreenshotImage& image) {
    ScreenshotImage copy = image;
    copy.pixels = nullptr;
    return copy;
}

} // namespace

const char* CurrentSessionId() {
    Vey::Thread::LockGuard lock(gSessionMutex);
    // Points into the shared buffer: an empty string until the first KelvryMgr is built, unchanged
    // afterwards.
    return gSessionId;
}

int32_t NextSequenceNumber() {
    return gSequence.load();
}

template <int32_t N>
void TextCopy<N>::set(const char* source) {
    // Kept apart from the text so that a null source can be told from an empty one.
    present = source != nullptr;
    text[0] = '\0';
    if (source != nullptr) {
        std::strncpy(text, source, N - 1);
        // strncpy leaves no terminator when the source fills the space; 300 characters in a
        // 256-byte copy are cut to 255.
        text[N - 1] = '\0';
    }
}

template <class Entry>
bool PendingRing<Entry>::push(Entry&& entry, bool overwriteOldest) {
    // mRead of -1 means empty, which lets a full ring use all its slots. With the read index at 0
    // and the last write in the final slot, next wraps to 0 and the ring is full: either the new
    // entry is refused and stays untouched with the caller, or mRead moves to 1 and slot 0 is
    // reused.
    int32_t index = 0;
    if (mRead == -1) {
        mRead = 0;
        mWrite = 0;
    } else {
        const int32_t next = (mWrite + 1) % kPendingRingSize;
        if (next == mRead) {
            if (!overwriteOldest) {
                return false;
            }
            if (mUsed[mRead]) {
                mRead = (mRead + 1) % kPendingRingSize;
            }
        }
        mWrite = next;
    }
    index = mWrite;
    mEntries[index] = std::move(entry);
    mUsed[index] = true;
    return true;
}

template <class Entry>
bool PendingRing<Entry>::pop(Entry& out) {
    if (mRead == -1 || !mUsed[mRead]) {
        return false;
    }
    out = std::move(mEntries[mRead]);
    // Resets the slot so no copied text or stack stays behind until its next use.
    mEntries[mRead] = Entry();
    mUsed[mRead] = false;
    if (mRead == mWrite) {
        // Taking the last entry restores the empty mark; if mRead simply moved on, it would sit
        // right behind mWrite and the next push would take the empty ring for a full one.
        mRead = -1;
        mWrite = -1;
    } else {
        mRead = (mRead + 1) % kPendingRingSize;
    }
    return true;
}

template <class Entry>
int32_t PendingRing<Entry>::count() const {
    int32_t used = 0;
    for (bool flag : mUsed) {
        used += flag ? 1 : 0;
    }
    return used;
}

// ---- base ----

KelvryMgrBase::Lock::Lock(const KelvryMgrBase& manager) : mMutex(manager.mMutex.get()) {
    // The mutex comes from an allocator and may be missing, in which case calls run unlocked. It
    // also has to admit the same thread again: update holds it while drainPending calls report
    // methods that lock it themselves.
    if (mMutex != nullptr) {
        (void)mMutex->Lock();
    }
}

KelvryMgrBase::Lock::~Lock() {
    if (mMutex != nullptr) {
        (void)mMutex->Unlock();
    }
}

KelvryMgrBase::KelvryMgrBase(const KelvryConfig& config, const KelvryEnvironment& environment)
    : mConfig(config) {
    // Settled first because the mutex and the crash uploader below are allocated from it.
    mConfig.mpAllocator = chooseAllocator(config.mpAllocator);
    mEnvironment.allocator = mConfig.mpAllocator;
    mEnvironment.network = environment.network;
    mEnvironment.addresses = environment.addresses;
    mMutex = AllocNew<Vey::Thread::Mutex>(mConfig.mpAllocator, "Vey::Kelvry::ReportMutex");
    // The reporter points into this manager, so the object must stay at its address once built.
    mReporter.mConfig = &mConfig;
    mReporter.mAllocator = mConfig.mpAllocator;
    // Created ahead of time, so a crash report uses an uploader that already exists instead of
    // allocating one.
    mReporter.mCrashUploader =
        AllocNew<CrashReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::CrashReportUploader", mEnvironment);
}

KelvryMgrBase::~KelvryMgrBase() {
    // Released at the end of this body, before the members, and with them the mutex, are
    // destroyed.
    Lock lock(*this);
    mCurrentUploader.reset();
    mReporter.mUploader = nullptr;
    mReporter.mCrashUploader.reset();
}

ReportKind KelvryMgrBase::busyState() const {
    return mBusy;
}

int32_t KelvryMgrBase::pendingCount(ReportKind kind) const {
    switch (kind) {
    case ReportKind::kCrash:
        return mCrashRing.count();
    case ReportKind::kDesync:
        return mDesyncRing.count();
    case ReportKind::kServerError:
        return mServerRing.count();
    case ReportKind::kSession:
        return mSessionRing.count();
    case ReportKind::kAssert:
        return mAssertRing.count();
    default:
        return 0;
    }
}

void KelvryMgrBase::fillDefaults(BugData& record) const {
    // Null means not set by the caller; an empty string counts as a value and stays.
    if (record.buildSignature == nullptr) {
        record.buildSignature = mConfig.mpBuildSignature;
    }
    if (record.titleId == nullptr) {
        record.titleId = mConfig.mpTitleId;
    }
}

int32_t KelvryMgrBase::measure(BugData& record, ReportGenerator& generator) {
    ReportMemoryStatsWriter stats;
    const int32_t context = generator.contextLength(record);
    if (!generator.writeReport(stats, record, mConfig, false)) {
        return context;
    }
    // Added in 64 bits and capped, since a sum wrapped to a negative number would pass the size
    // check as small.
    const int64_t total = static_cast<int64_t>(stats.size()) + context;
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

void KelvryMgrBase::writeLocalCopies(BugData& record, ReportGenerator& generator) {
    // Runs after the size decisions in generateAndSubmit, so the files get the same reduced
    // picture and dump settings as the upload.
    const bool append = mConfig.mbAppendLocalFiles != 0;
    if (mConfig.mbWriteLocalReport != 0 && mConfig.mpLocalReportPath != nullptr &&
        mConfig.mpLocalReportPath[0] != 0) {
        ReportFileWriter file(mConfig.mpLocalReportPath, append);
        (void)generator.writeReport(file, record, mConfig, true);
    }
    if (mConfig.mbWriteLocalEvent != 0 && mConfig.mpLocalEventPath != nullptr &&
        mConfig.mpLocalEventPath[0] != 0) {
        ReportFileWriter file(mConfig.mpLocalEventPath, append);
        (void)generator.writeEvent(file, record, mConfig);
    }
}

void KelvryMgrBase::generateAndSubmit(BugData& record, ReportGenerator& generator) {
    {
        Vey::Thread::LockGuard lock(gSessionMutex);
        std::memcpy(record.sessionId, gSessionId, sizeof(record.sessionId));
    }
    // Claimed even if the report is then not uploaded, so the numbers that arrive may have gaps.
    record.sequence = gSequence.fetch_add(1);

    int32_t size = 0;
    bool fits = false;
    // Shrinks the picture until the report fits: starting at 0, a report too large at levels 0 and
    // 1 but not at 2 is sent with a quarter of the width and height. The chosen level stays in
    // record.image for the passes that follow.
    for (int32_t level = mConfig.mnScreenshotLevel; level < 4; ++level) {
        record.image.level = level;
        size = measure(record, generator);
        if (size < kMaxReportSize) {
            fits = true;
            break;
        }
    }
    if (!fits) {
        // Even level 3 was too large, or the start level was above 3: the picture goes first, and
        // the memory dump follows below if that is still not enough.
        mConfig.mbIncludeScreenshot = 0;
        size = measure(record, generator);
    }
    if (record.attachmentSize != 0 && size > kMaxReportSize - 1) {
        mConfig.mbIncludeMemoryDump = 0;
    }
    writeLocalCopies(record, generator);
    if (mConfig.mbUpload != 0) {
        rateLimitedSubmit();
    }
}

void KelvryMgrBase::rateLimitedSubmit() {
    // Without an uploader nothing is sent and no slot in the rate window is used.
    if (mReporter.mUploader == nullptr) {
        return;
    }
    const uint32_t tick = NetLibTick();
    std::deque<uint32_t>& times = mReporter.mUploadTimes;
    // The signed difference survives the tick counter wrapping: 5 minus 0xFFFFFFF0 is 21. Entries
    // are in time order, so the loop can stop at the first one still inside the window.
    while (!times.empty() && static_cast<int32_t>(tick - times.front()) > kRateWindowMs) {
        times.pop_front();
    }
    // With a limit of 10, the eleventh report in the window is dropped rather than postponed; its
    // time is not recorded, so refused reports do not prolong the block.
    if (times.size() >= mConfig.mnMaxUploadsPerMinute) {
        return;
    }
    // Recorded before the upload, so a failed attempt counts as well.
    times.push_back(tick);
    mReporter.mUploader->upload(mReporter.mRecord, mReporter.mGenerator, &mConfig);
}

// ---- crash ----

void KelvryMgrBase::reportCrash(CrashData& record) {
    if (mConfig.mbCrashEnabled == 0) {
        return;
    }
    // A crash on another thread waits here until the current call is over; the busy state below is
    // met by a crash raised inside another report or while an uploader is still running.
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        PendingCrash entry;
        // The fault's context and the caller's memory are gone by the time the entry is sent:
        // keep the stack walked now and a copy of an attachment small enough to be sent at all.
        if (record.stackCount < 1 && record.absoluteStackCount < 1) {
            captureCallstack(record);
        }
        entry.callerValue = record.callerValue;
        entry.contextData.set(record.contextData);
        entry.categoryId.set(record.categoryId);
        entry.image = withoutPixels(record.image);
        if (record.attachment != nullptr && record.attachmentSize > 0 &&
            record.attachmentSize <= kMaxQueuedAttachment) {
            entry.attachment = AllocBlock(mConfig.mpAllocator, static_cast<uint32_t>(record.attachmentSize),
                                          "Vey::Kelvry::RawBuffer");
            // The size is set after the copy succeeds, so a failed allocation queues the crash
            // without its attachment.
            if (entry.attachment.data() != nullptr) {
                std::memcpy(entry.attachment.data(), record.attachment,
                            static_cast<size_t>(record.attachmentSize));
                entry.attachmentSize = record.attachmentSize;
            }
        }
        std::memcpy(entry.stack, record.stack, sizeof(entry.stack));
        entry.stackCount = record.stackCount;
        std::memcpy(entry.absoluteStack, record.absoluteStack, sizeof(entry.absoluteStack));
        entry.absoluteStackCount = record.absoluteStackCount;
        entry.source = record.source;
        (void)mCrashRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
        return;
    }
    // Stays set through the whole synchronous send, so a crash raised meanwhile on this thread is
    // queued instead of replacing mRecord.
    mBusy = ReportKind::kCrash;
    fillDefaults(record);
    // A Direct3D 11 type takes the matching default; any other type falls to the Direct3D 12 one.
    if (!record.source.isValid()) {
        record.source =
            record.source.type == ImageSourceType::kDirect3D11 ? record.default11 : record.default12;
    }
    mReporter.mRecord = &record;
    mReporter.mGenerator = &mCrashGenerator;
    mReporter.mUploader = mReporter.mCrashUploader.get();
    // Skipped when a stack is already present, as with a queued crash whose stack was walked when
    // it was raised.
    if (record.stackCount < 1 && record.absoluteStackCount < 1) {
        captureCallstack(record);
    }
    // Needs mRecord, which the hook reads to find the image.
    beginImageCapture();
    generateAndSubmit(record, mCrashGenerator);
    endImageCapture();
    mReporter.mRecord = nullptr;
    mReporter.mGenerator = nullptr;
    mReporter.mUploader = nullptr;
    mBusy = ReportKind::kIdle;
}

// ---- desync, server error, session ----

void KelvryMgrBase::runAsyncKind(BugData& record, ReportGenerator& generator, ReportKind kind,
                                 AllocPtr<ReportUploader> uploader, bool imageHooks) {
    // Generates the report now and leaves the end of the sending to later update calls. The busy
    // state remains set as long as an uploader exists; with uploads off or a failed allocation
    // there is none, and the manager is idle again on return, though configured local copies have
    // been attempted.
    mBusy = kind;
    fillDefaults(record);
    if (!record.source.isValid()) {
        record.source =
            record.source.type == ImageSourceType::kDirect3D11 ? record.default11 : record.default12;
    }
    mReporter.mRecord = &record;
    mReporter.mGenerator = &generator;
    mCurrentUploader = std::move(uploader);
    // Taken after the move, since `uploader` is empty from there on.
    mReporter.mUploader = mCurrentUploader.get();
    if (imageHooks) {
        beginImageCapture();
    }
    generateAndSubmit(record, generator);
    if (imageHooks) {
        endImageCapture();
    }
    // The record lives on the caller's stack: the uploader keeps what it still needs.
    mReporter.mRecord = nullptr;
    if (mCurrentUploader == nullptr) {
        mReporter.mGenerator = nullptr;
        mBusy = ReportKind::kIdle;
    }
}

void KelvryMgrBase::reportDesync(DesyncData& record) {
    if (mConfig.mbDesyncEnabled == 0) {
        return;
    }
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        // Texts are copied because the caller's pointers need not last until the entry is drained.
        PendingDesync entry;
        entry.categoryId.set(record.categoryId);
        entry.desyncId.set(record.desyncId);
        entry.desyncData.set(record.desyncData);
        entry.group = record.group;
        entry.image = withoutPixels(record.image);
        entry.source = record.source;
        (void)mDesyncRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
        return;
    }
    // Stays null with uploads off, which runAsyncKind takes as nothing to wait for.
    AllocPtr<ReportUploader> uploader(nullptr, AllocatorDelete<ReportUploader>{mConfig.mpAllocator});
    if (mConfig.mbUpload != 0) {
        uploader = AllocNew<DesyncReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::DesyncReportUploader",
                                                  mEnvironment);
    }
    runAsyncKind(record, mDesyncGenerator, ReportKind::kDesync, std::move(uploader), true);
}

void KelvryMgrBase::reportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                      const char* errorText, const char* contextData,
                                      const ScreenshotImage* image) {
    if (mConfig.mbServerErrorEnabled == 0) {
        return;
    }
    ServerData record;
    record.categoryId = categoryId;
    record.serverName = serverName;
    record.serverType = serverType;
    record.errorText = errorText;
    record.contextData = contextData;
    // Marks the text form, so drainPending can pick this overload again for a queued entry.
    record.errorCode = static_cast<int32_t>(ServerErrorCode::kText);
    if (image != nullptr) {
        record.image = *image;
    }
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        PendingServerError entry;
        entry.categoryId.set(categoryId);
        entry.serverName.set(serverName);
        entry.serverType.set(serverType);
        entry.contextData.set(contextData);
        entry.image = withoutPixels(record.image);
        entry.errorCode = record.errorCode;
        entry.errorText.set(errorText);
        (void)mServerRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
        return;
    }
    AllocPtr<ReportUploader> uploader(nullptr, AllocatorDelete<ReportUploader>{mConfig.mpAllocator});
    if (mConfig.mbUpload != 0) {
        uploader = AllocNew<ServerReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::ServerReportUploader",
                                                  mEnvironment);
    }
    runAsyncKind(record, mServerGenerator, ReportKind::kServerError, std::move(uploader), false);
}

void KelvryMgrBase::reportServerError(const char* categoryId, const char* serverName, const char* serverType,
                                      int32_t errorCode, const char* contextData,
                                      const ScreenshotImage* image) {
    // The unsigned cast rejects negatives in the same test: -1 becomes 4294967295, so just 0 and 1
    // pass.
    if (static_cast<uint32_t>(errorCode) > 1) {
        Lock lock(*this);
        return;
    }
    if (mConfig.mbServerErrorEnabled == 0) {
        return;
    }
    ServerData record;
    record.categoryId = categoryId;
    record.serverName = serverName;
    record.serverType = serverType;
    record.contextData = contextData;
    record.errorCode = errorCode;
    if (image != nullptr) {
        record.image = *image;
    }
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        PendingServerError entry;
        entry.categoryId.set(categoryId);
        entry.serverName.set(serverName);
        entry.serverType.set(serverType);
        entry.contextData.set(contextData);
        entry.image = withoutPixels(record.image);
        entry.errorCode = errorCode;
        (void)mServerRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
        return;
    }
    AllocPtr<ReportUploader> uploader(nullptr, AllocatorDelete<ReportUploader>{mConfig.mpAllocator});
    if (mConfig.mbUpload != 0) {
        uploader = AllocNew<ServerReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::ServerReportUploader",
                                                  mEnvironment);
    }
    runAsyncKind(record, mServerGenerator, ReportKind::kServerError, std::move(uploader), false);
}

void KelvryMgrBase::reportSession(int32_t sessionType, const ServerInfo* serverInfo,
                                  const char* contextData) {
    // Accepts 0, 1 and 2; a negative type turns into a large unsigned number.
    if (static_cast<uint32_t>(sessionType) > 2 || mConfig.mbSessionEnabled == 0) {
        return;
    }
    SessionData record;
    record.sessionType = sessionType;
    if (serverInfo != nullptr) {
        record.serverInfo = *serverInfo;
    }
    record.contextData = contextData;
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        PendingSession entry;
        entry.sessionType = sessionType;
        // Remembers a null serverInfo, which would otherwise come back from the ring as a
        // structure.
        entry.hasServerInfo = serverInfo != nullptr;
        if (serverInfo != nullptr) {
            entry.serverType.set(serverInfo->serverType);
            entry.serverName.set(serverInfo->serverName);
        }
        entry.contextData.set(contextData);
        (void)mSessionRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
        return;
    }
    AllocPtr<ReportUploader> uploader(nullptr, AllocatorDelete<ReportUploader>{mConfig.mpAllocator});
    if (mConfig.mbUpload != 0) {
        uploader = AllocNew<SessionReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::SessionReportUploader",
                                                   mEnvironment);
    }
    runAsyncKind(record, mSessionGenerator, ReportKind::kSession, std::move(uploader), false);
}

void KelvryMgrBase::reportSession(int32_t sessionType, const ServerInfo* serverInfo) {
    reportSession(sessionType, serverInfo, nullptr);
}

// ---- assert ----

void KelvryMgrBase::reportAssert(AssertData* record) {
    // Unlike the other kinds, an assert is written out completely into a buffer here, even when
    // another report is running. What is sent or queued is that finished document, so a queued
    // assert does not need the caller's texts later.
    if (record == nullptr || mConfig.mbAssertEnabled == 0) {
        return;
    }
    Lock lock(*this);
    if (mConfig.mMode == static_cast<int32_t>(KelvryMode::kProduction) &&
        mConfig.mbReportAssertsInProduction == 0) {
        return;
    }
    fillDefaults(*record);
    if (record->stackCount < 1) {
        record->stackCount = CaptureOwnStack(record->stack, kMaxStackDepth);
        if (mConfig.mbRelativeCallstack != 0) {
            // The absolute addresses are saved before the loop overwrites them in place.
            std::memcpy(record->absoluteStack, record->stack, sizeof(record->stack));
            record->absoluteStackCount = record->stackCount;
            for (int32_t i = 0; i < record->stackCount; ++i) {
                record->stack[i] = RelativeAddress(record->stack[i]);
            }
        }
    }
    if (mConfig.mbAssertScreenshot != 0) {
        // Passes the record itself: mRecord is not set yet and may belong to another report.
        beginImageCapture(record);
    }
    {
        Vey::Thread::LockGuard sessionLock(gSessionMutex);
        std::memcpy(record->sessionId, gSessionId, sizeof(record->sessionId));
    }
    AssertReportGenerator generator;
    int32_t size = 0;
    bool fits = false;
    // Same search as in generateAndSubmit, but measured on the complete document because the
    // buffer is sized from the result.
    for (int32_t level = mConfig.mnScreenshotLevel; level < 4; ++level) {
        record->image.level = level;
        ReportMemoryStatsWriter stats;
        (void)generator.writeReport(stats, *record, mConfig, true);
        size = stats.size();
        if (size < kMaxReportSize) {
            fits = true;
            break;
        }
    }
    if (!fits) {
        mConfig.mbAssertScreenshot = 0;
        ReportMemoryStatsWriter stats;
        (void)generator.writeReport(stats, *record, mConfig, true);
        size = stats.size();
    }
    generator.mBuffer = AllocNew<RawBuffer>(mConfig.mpAllocator, "Vey::Kelvry::RawBuffer",
                                            mConfig.mpAllocator, static_cast<uint32_t>(size));
    if (generator.mBuffer != nullptr && generator.mBuffer->data() != nullptr) {
        ReportMemoryWriter memory(generator.mBuffer->data(), static_cast<int32_t>(generator.mBuffer->size()));
        // The second pass must yield exactly the measured size: if 5000 bytes were counted and
        // 4990 written, the document is not marked as generated and is neither saved nor queued.
        generator.mGenerated = generator.writeReport(memory, *record, mConfig, true) &&
                               memory.size() == static_cast<int32_t>(generator.mBuffer->size());
    }
    if (mConfig.mbWriteLocalReport != 0 && mConfig.mpLocalReportPath != nullptr &&
        mConfig.mpLocalReportPath[0] != 0 && generator.mGenerated) {
        // The finished bytes are reused, so the document is not generated a third time for the
        // file.
        ReportFileWriter file(mConfig.mpLocalReportPath, mConfig.mbAppendLocalFiles != 0);
        (void)file.write(generator.mBuffer->data(), static_cast<int32_t>(generator.mBuffer->size()));
    }
    if (mBusy == ReportKind::kIdle) {
        mBusy = ReportKind::kAssert;
        mReporter.mRecord = record;
        mReporter.mGenerator = &generator;
        const bool asynchronous = mConfig.mbAsyncAssertUpload != 0;
        if (mConfig.mbUpload != 0) {
            mCurrentUploader = AllocNew<AssertReportUploader>(
                mConfig.mpAllocator, "Vey::Kelvry::AssertReportUploader", mEnvironment, asynchronous);
            mReporter.mUploader = mCurrentUploader.get();
            rateLimitedSubmit();
        }
        // The generator is local and the record is the caller's, so neither pointer may remain
        // once the call returns, even if the uploader runs on.
        mReporter.mRecord = nullptr;
        mReporter.mGenerator = nullptr;
        // A synchronous upload is over at this point; an asynchronous one keeps mBusy set until
        // update sees it finish.
        if (!asynchronous || mCurrentUploader == nullptr) {
            mReporter.mUploader = nullptr;
            mCurrentUploader.reset();
            mBusy = ReportKind::kIdle;
        }
    } else if (generator.mGenerated) {
        PendingAssert entry;
        // Moves the buffer rather than copying it; if the ring refuses the entry, the document is
        // freed with it.
        entry.buffer = std::move(generator.mBuffer);
        (void)mAssertRing.push(std::move(entry), mConfig.mbOverwriteOldestPending != 0);
    }
    if (mConfig.mbAssertScreenshot != 0) {
        endImageCapture(record);
    }
}

void KelvryMgrBase::reportAssert(const char* categoryId, const char* condition, const char* message,
                                 const char* function, const char* file, int32_t line) {
    AssertData record;
    record.categoryId = categoryId;
    record.condition = condition;
    record.message = message;
    record.function = function;
    record.file = file;
    record.line = line;
    reportAssert(&record);
}

// ---- report files ----

void KelvryMgrBase::sendReportFile(const char* path) {
    Lock lock(*this);
    // Files have no ring: a request made while another report is in progress is dropped, and the
    // caller has to ask again later.
    if (mBusy != ReportKind::kIdle) {
        return;
    }
    mBusy = ReportKind::kReportFile;
    // A member rather than a local, because mRecord keeps pointing to it after this call until
    // finishAsync.
    mFileRecord = BugData();
    mReporter.mRecord = &mFileRecord;
    mCurrentUploader = AllocNew<FileReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::FileReportUploader",
                                                    mEnvironment, path, FileReportMode::kReports);
    mReporter.mUploader = mCurrentUploader.get();
    rateLimitedSubmit();
}

void KelvryMgrBase::sendEventFile(const char* path) {
    Lock lock(*this);
    if (mBusy != ReportKind::kIdle) {
        return;
    }
    // Same steps as sendReportFile with the other mode, so a change to one usually belongs in
    // both.
    mBusy = ReportKind::kReportFile;
    mFileRecord = BugData();
    mReporter.mRecord = &mFileRecord;
    mCurrentUploader = AllocNew<FileReportUploader>(mConfig.mpAllocator, "Vey::Kelvry::FileReportUploader",
                                                    mEnvironment, path, FileReportMode::kEvents);
    mReporter.mUploader = mCurrentUploader.get();
    rateLimitedSubmit();
}

// ---- session id ----

void KelvryMgrBase::createSessionId(char* out) {
    // Builds 24 hexadecimal digits: 16 from a CRC over network address, tick and random number,
    // then 8 from the clock in seconds. `out` needs at least 25 bytes.
    char mac[64] = {};
    if (mEnvironment.network != nullptr) {
        mEnvironment.network->macAddress(mac, sizeof(mac));
    }
    // The first character is skipped before the hexadecimal digits; without a network or an
    // address the value is 0 and the other inputs still vary the id.
    const uint64_t address = mac[0] != '\0' ? Vey::StdC::StrtoU64(mac + 1, nullptr, 16) : 0;
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first, written out by hand so the hash does not depend on the machine's byte
        // order.
        bytes[i] = static_cast<uint8_t>(address >> (8 * i));
    }
    // The three calls form one running CRC: it starts from all ones and is complemented in the
    // last call alone.
    uint64_t crc = Vey::StdC::CRC64(bytes, sizeof(bytes), ~0ull, false);
    const uint32_t tick = NetLibTick();
    uint8_t tickBytes[4];
    for (int i = 0; i < 4; ++i) {
        tickBytes[i] = static_cast<uint8_t>(tick >> (8 * i));
    }
    crc = Vey::StdC::CRC64(tickBytes, sizeof(tickBytes), crc, false);
    const uint32_t random = NetLibRandom(0xFFFFFFFFu);
    uint8_t randomBytes[4];
    for (int i = 0; i < 4; ++i) {
        randomBytes[i] = static_cast<uint8_t>(random >> (8 * i));
    }
    crc = Vey::StdC::CRC64(randomBytes, sizeof(randomBytes), crc, true);
    Vey::StdC::Sprintf(out, "%016llx%08x", static_cast<unsigned long long>(crc),
                       static_cast<uint32_t>(std::time(nullptr)));
}

// ---- periodic update ----

void KelvryMgrBase::finishAsync() {
    // The plain pointers are cleared before the uploader they refer to is destroyed.
    mReporter.mUploader = nullptr;
    mReporter.mGenerator = nullptr;
    mReporter.mRecord = nullptr;
    mCurrentUploader.reset();
    mBusy = ReportKind::kIdle;
}

void KelvryMgrBase::update() {
    Lock lock(*this);
    // A crash is excluded because reportCrash returns to idle by itself; that state is seen here
    // if update is called during a crash upload.
    if (mBusy != ReportKind::kIdle && mBusy != ReportKind::kCrash) {
        if (mCurrentUploader == nullptr) {
            // Reached when the uploader could not be allocated, as in sendReportFile, which would
            // otherwise leave the manager busy for good.
            finishAsync();
        } else {
            (void)mCurrentUploader->continueSending();
            if (mCurrentUploader->poll()) {
                finishAsync();
            }
        }
    }
    // A report raised from inside a drained one only queues; it is sent on a later round.
    if (mDrainDepth == 0) {
        ++mDrainDepth;
        drainPending();
        --mDrainDepth;
    }
}

void KelvryMgrBase::drainPending() {
    // Each round starts again at the crash ring, so crashes go before asserts, desyncs, server
    // errors and sessions. Crashes and synchronous asserts can follow one another in one update; a
    // report that leaves an uploader running keeps mBusy set and so stops the loop.
    for (int32_t round = 0; round < kMaxDrainRounds && mBusy == ReportKind::kIdle; ++round) {
        if (PendingCrash entry; mCrashRing.pop(entry)) {
            CrashData record;
            record.callerValue = entry.callerValue;
            // These pointers lead into `entry`, which lives until the end of this block and so
            // outlasts the reportCrash call.
            record.contextData = entry.contextData.get();
            record.categoryId = entry.categoryId.get();
            record.image = entry.image;
            record.attachment = entry.attachment.data();
            record.attachmentSize = entry.attachmentSize;
            std::memcpy(record.stack, entry.stack, sizeof(record.stack));
            record.stackCount = entry.stackCount;
            std::memcpy(record.absoluteStack, entry.absoluteStack, sizeof(record.absoluteStack));
            record.absoluteStackCount = entry.absoluteStackCount;
            record.source = entry.source;
            reportCrash(record);
            continue;
        }
        if (PendingAssert entry; mAssertRing.pop(entry)) {
            // Left empty, because the document was finished when the assert was queued; calling
            // reportAssert would build it again.
            AssertData record;
            AssertReportGenerator generator;
            generator.mBuffer = std::move(entry.buffer);
            generator.mGenerated = generator.mBuffer != nullptr && generator.mBuffer->data() != nullptr;
            mBusy = ReportKind::kAssert;
            mReporter.mRecord = &record;
            mReporter.mGenerator = &generator;
            const bool asynchronous = mConfig.mbAsyncAssertUpload != 0;
            if (mConfig.mbUpload != 0) {
                mCurrentUploader = AllocNew<AssertReportUploader>(
                    mConfig.mpAllocator, "Vey::Kelvry::AssertReportUploader", mEnvironment, asynchronous);
                mReporter.mUploader = mCurrentUploader.get();
                rateLimitedSubmit();
            }
            mReporter.mRecord = nullptr;
            mReporter.mGenerator = nullptr;
            if (!asynchronous || mCurrentUploader == nullptr) {
                finishAsync();
            }
            continue;
        }
        if (PendingDesync entry; mDesyncRing.pop(entry)) {
            DesyncData record;
            record.categoryId = entry.categoryId.get();
            record.desyncId = entry.desyncId.get();
            record.desyncData = entry.desyncData.get();
            record.group = entry.group;
            record.image = entry.image;
            record.source = entry.source;
            reportDesync(record);
            continue;
        }
        if (PendingServerError entry; mServerRing.pop(entry)) {
            // The stored code decides between the text overload and the number overload.
            if (entry.errorCode == static_cast<int32_t>(ServerErrorCode::kText)) {
                reportServerError(entry.categoryId.get(), entry.serverName.get(), entry.serverType.get(),
                                  entry.errorText.get(), entry.contextData.get(), &entry.image);
            } else {
                reportServerError(entry.categoryId.get(), entry.serverName.get(), entry.serverType.get(),
                                  entry.errorCode, entry.contextData.get(), &entry.image);
            }
            continue;
        }
        if (PendingSession entry; mSessionRing.pop(entry)) {
            ServerInfo info{entry.serverType.get(), entry.serverName.get()};
            reportSession(entry.sessionType, entry.hasServerInfo ? &info : nullptr, entry.contextData.get());
            continue;
        }
        break;
    }
}

// ---- KelvryMgr ----

KelvryMgr::KelvryMgr(const KelvryConfig& config, const KelvryEnvironment& environment)
    : KelvryMgrBase(config, environment) {
    Vey::Thread::LockGuard lock(gSessionMutex);
    // The first manager in the process sets the id, and later ones keep it. The lock covers the
    // check and the creation together, so two managers built at once cannot each make one.
    if (gSessionId[0] == '\0') {
        char id[64] = {};
        createSessionId(id);
        std::memcpy(gSessionId, id, 24);
        gSessionId[24] = '\0';
    }
}

namespace {

// What every crash entry point records about the crash itself.
CrashData crashRecord(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                      const char* categoryId) {
    // Pointers are stored as given; the texts must last until reportCrash has sent or queued the
    // report.
    CrashData record;
    record.exceptionInfo = exceptionInfo;
    record.callerValue = callerValue;
    record.contextData = contextData;
    record.categoryId = categoryId;
    return record;
}

} // namespace

void KelvryMgr::reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                            const char* categoryId) {
    CrashData record = crashRecord(exceptionInfo, callerValue, contextData, categoryId);
    record.source = mDefaultSource;
    reportCrash(record);
}

void KelvryMgr::reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                            void* swapChain, void* device, void* deviceContext, const char* categoryId) {
    CrashData record = crashRecord(exceptionInfo, callerValue, contextData, categoryId);
    record.source = ImageSource::ofType(ImageSourceType::kDirect3D11);
    record.source.device = device;
    // `second` is the device context for Direct3D 11 and the swap chain for Direct3D 12, so it
    // must be read together with the type.
    record.source.second = deviceContext;
    record.source.swapChain = swapChain;
    reportCrash(record);
}

void KelvryMgr::reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                            void* swapChain, int32_t backBufferIndex, void* device, const char* categoryId) {
    CrashData record = crashRecord(exceptionInfo, callerValue, contextData, categoryId);
    record.source = ImageSource::ofType(ImageSourceType::kDirect3D12);
    record.source.device = device;
    record.source.second = swapChain;
    record.source.backBufferIndex = backBufferIndex;
    reportCrash(record);
}

void KelvryMgr::reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                            const ScreenshotImage* image, const char* categoryId) {
    reportCrash(exceptionInfo, callerValue, contextData, image, nullptr, 0, categoryId);
}

void KelvryMgr::reportCrash(const void* exceptionInfo, int32_t callerValue, const char* contextData,
                            const ScreenshotImage* image, const void* attachment, int32_t attachmentSize,
                            const char* categoryId) {
    CrashData record = crashRecord(exceptionInfo, callerValue, contextData, categoryId);
    if (image != nullptr) {
        record.image = *image;
    }
    record.attachment = attachment;
    record.attachmentSize = attachmentSize;
    record.source = mDefaultSource;
    reportCrash(record);
}

void KelvryMgr::reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                             int32_t group) {
    // The typed null leads to the image overload, which leaves image and source at their defaults;
    // the base then substitutes a default source if that one is not valid.
    reportDesync(categoryId, desyncId, desyncData, static_cast<const ScreenshotImage*>(nullptr), group);
}

void KelvryMgr::reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                             void* swapChain, void* device, void* deviceContext, int32_t group) {
    DesyncData record;
    record.categoryId = categoryId;
    record.desyncId = desyncId;
    record.desyncData = desyncData;
    record.group = group;
    record.source = ImageSource::ofType(ImageSourceType::kDirect3D11);
    record.source.device = device;
    record.source.second = deviceContext;
    record.source.swapChain = swapChain;
    reportDesync(record);
}

void KelvryMgr::reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                             void* swapChain, int32_t backBufferIndex, void* device, int32_t group) {
    DesyncData record;
    record.categoryId = categoryId;
    record.desyncId = desyncId;
    record.desyncData = desyncData;
    record.group = group;
    record.source = ImageSource::ofType(ImageSourceType::kDirect3D12);
    record.source.device = device;
    record.source.second = swapChain;
    record.source.backBufferIndex = backBufferIndex;
    reportDesync(record);
}

void KelvryMgr::reportDesync(const char* categoryId, const char* desyncId, const char* desyncData,
                             const ScreenshotImage* image, int32_t group) {
    DesyncData record;
    record.categoryId = categoryId;
    record.desyncId = desyncId;
    record.desyncData = desyncData;
    record.group = group;
    if (image != nullptr) {
        record.image = *image;
    }
    reportDesync(record);
}

// No graphics read-back exists on this platform: a capture only happens for a caller's image,
// which is used as it is.
void KelvryMgr::capture(BugData& record) {
    if (record.image.pixels != nullptr) {
        return;
    }
    mCaptured = true;
}

void KelvryMgr::beginImageCapture() {
    if (mReporter.mRecord != nullptr) {
        capture(*mReporter.mRecord);
    }
}

void KelvryMgr::beginImageCapture(AssertData* record) {
    if (record != nullptr) {
        capture(*record);
    }
}

// Nothing to undo, since capture takes hold of no resource.
void KelvryMgr::endImageCapture() {}
void KelvryMgr::endImageCapture(AssertData* /*record*/) {}

void KelvryMgr::captureCallstack(CrashData& record) {
    // Leaves both stacks and their counts as they are, so the report goes out without a walked
    // stack.
    if (mConfig.mbAlternateCallstack != 0) {
        return;
    }
    (void)WalkCrashStack(record.exceptionInfo, record.stack, record.absoluteStack, kMaxStackDepth,
                         &record.stackCount, &record.absoluteStackCount, mConfig);
}

// TextCopy::set is defined in this source file, so the two sizes are instantiated here for use
// from other ones.
template struct TextCopy<256>;
template struct TextCopy<1024>;

} // namespace Vey::Kelvry
