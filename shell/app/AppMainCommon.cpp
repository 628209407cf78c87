/*
 * Brings up and tears down the process-wide parts of a program in a fixed order. The constructor
 * sets up the allocator, logger, crash handling and layered settings; init() then starts queues,
 * worker threads, online services and the language, and term() and the destructor undo this. Impl
 * owns many of these parts while raw global pointers publish them, so such a global is valid only
 * between its step up and its step down. Changes to machine settings travel from a config listener
 * to a job on the "filesystem" queue that rewrites "machine.ini". step() reports the name of the
 * stage being entered to an optional observer.
 */
#include "shell/app/AppMainCommon.h"

#include <mutex>
#include <unordered_set>

#include <QCoreApplication>
#include <QStringList>

#include "base/io/File.h"
#include "base/thread/ThreadAnnotations.h"
#include "crash/system/ExceptionSystem.h"
#include "foundation/clock/TrustedClock.h"
#include "foundation/core/WorkerPool.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/kvps/KVPs.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/Logger.h"
#include "foundation/logging/QtMessageBridge.h"
#include "foundation/paths/AppFolders.h"
#include "foundation/strings/StringUtils.h"
#include "foundation/system/SystemUtils.h"
#include "foundation/util/OwnFiles.h"
#include "shell/app/VersionInfo.h"
#include "shell/config/ConfigLayers.h"
#include "shell/config/ReadFileToString.h"
#include "shell/l10n/Language.h"
#include "shell/l10n/LocalizationSystem.h"
#include "shell/l10n/QtTranslatorAdapter.h"
#include "shell/launch/CompanionTable.h"
#include "shell/launch/CrashReporterLaunch.h"
#include "shell/launch/StartExecutable.h"
#include "shell/staticdata/ProgramStatics.h"

namespace vyx::apps {

using services::settings::ConfigScope;
using services::settings::ConfigSystem;

services::exception::ExceptionSystem* gExceptionSystem = nullptr;

namespace {

// This table, the two below and mWorkerCounts share one index, and init() copies the counts to
// named fields by number. Index 1, for example, is "http-wait", read from
// "app.httpWaitThreadCount" with default 2. Reordering one table means reordering them all.
constexpr const char* kFrameworkQueues[5] = {"network", "http-wait", "filesystem", "dialog", "graphql"};
constexpr const char* kWorkerCountKeys[5] = {"app.networkThreadCount", "app.httpWaitThreadCount",
                                             "app.fileSystemThreadCount", "app.dialogThreadCount",
                                             "app.graphqlThreadCount"};
constexpr uint64_t kWorkerCountDefaults[5] = {6, 2, 4, 1, 2};
// More threads than this for one queue is a typing error, not a tuning choice.
constexpr uint64_t kMaxWorkerThreads = 256;
constexpr int kTelemetryTimeoutMs = 5000;
// term() waits this many steps of kWorkerStopStepMs for the workers: 20 times 100 ms, about two
// seconds at the longest.
constexpr int kWorkerStopSteps = 20;
constexpr uint64_t kWorkerStopStepMs = 100;

std::mutex gDetailMutex;
std::string gMachineIniPath;
std::function<void(const char*)> gStepObserver;

// The observer is copied under the lock and called after it is released, so an observer may itself
// call setStepObserver() without deadlocking on the non-recursive mutex. The copy also keeps the
// callable alive if another thread replaces it meanwhile.
void step(const char* name) {
    std::function<void(const char*)> observer;
    {
        std::lock_guard<std::mutex> lock(gDetailMutex);
        observer = gStepObserver;
    }
    if (observer) {
        observer(name);
    }
}

// Keeps the trailing separator: "/opt/app/prog" gives "/opt/app/". A path without a separator
// gives "", on which the constructor leaves the working directory alone.
std::string folderOf(const std::string& path) {
    const size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

} // namespace

namespace detail {

void setMachineIniPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(gDetailMutex);
    gMachineIniPath = path;
}

// A path set through setMachineIniPath() wins; an empty one means the default in the program data
// folder. The constructor asks once and keeps the answer, so a later change of the path does not
// reach an existing object.
std::string machineIniPath() {
    {
        std::lock_guard<std::mutex> lock(gDetailMutex);
        if (!gMachineIniPath.empty()) {
            return gMachineIniPath;
        }
    }
    return foundation::getProgramDataPath("", "machine.ini");
}

void setStepObserver(std::function<void(const char* step)> observer) {
    std::lock_guard<std::mutex> lock(gDetailMutex);
    gStepObserver = std::move(observer);
}

} // namespace detail

// Owns the parts that the globals point to, except `online`, which is a borrowed pointer and may
// be null. Two locks serve the machine settings: machineMutex guards the values, writeMutex the
// file and the save bookkeeping. Where both are held, writeMutex is taken first.
struct AppMainCommon::Impl {
    std::string programFolder;
    std::unique_ptr<foundation::WorkerPool> pool;
    std::unique_ptr<foundation::ITelemetry> telemetry;
    IOnlineServices* online = nullptr;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<ConfigSystem> config;
    std::unique_ptr<TrustedClock> clock;
    std::unique_ptr<services::localization::LocalizationSystem> localization;
    std::unique_ptr<ErrorAccumulator> errors;
    int32_t configListenerId = 0;

    // The values of the machine scope itself. The store keeps one value per key, the last one
    // written whatever its scope, so a machine key later overridden by a developer file or the
    // command line would otherwise be written back with the override.
    std::mutex machineMutex;
    KVPs machineValues;
    std::string machineIni;
    // One writer of "machine.ini" at a time, whichever thread runs it.
    Vey::Thread::StdMutex writeMutex;
    // Saves posted and not yet written; none is written once the writes were finished.
    size_t pendingWrites VEY_GUARDED_BY(writeMutex) = 0;
    bool writesFinished VEY_GUARDED_BY(writeMutex) = false;

    // Fills machineValues from the file itself, because the store may already hold an override for
    // the same key. Keys the store does not list in the machine scope are left out. Names are
    // lower-cased to match onConfigChanged(); otherwise a later change could add a second spelling
    // of the same key instead of replacing the value.
    void seedMachineValues(const ConfigSystem& store) {
        KVPs fromFile;
        foundation::loadKeyValueFile(machineIni, fromFile, "=");
        const KVPs scope = store.scopeValues(ConfigScope::Machine);
        std::lock_guard<std::mutex> lock(machineMutex);
        for (const auto& [key, value] : fromFile) {
            const std::string lower = foundation::toLower(key);
            if (scope.contains(lower)) {
                machineValues.set(lower, value);
            }
        }
    }

    void writeMachineValues() VEY_REQUIRES(writeMutex) {
        step("machineIni.write");
        KVPs snapshot;
        {
            // Copying first keeps machineMutex free during the file write. The caller already
            // holds writeMutex, so code that holds machineMutex must not go on to take writeMutex,
            // or two threads could block each other.
            std::lock_guard<std::mutex> lock(machineMutex);
            snapshot = machineValues;
        }
        // Every user's programs read the machine settings; only root (or the installer) writes
        // them. A user's program that cannot says so once for this save.
        const foundation::SaveFileResult saved = foundation::saveFile(
            machineIni, snapshot.join("=", "\n", false), foundation::FileAccess::EveryoneReads);
        if (saved != foundation::SaveFileResult::Saved) {
            VYX_LOG_WARN("Machine settings not saved to '{}': {}", machineIni, foundation::toString(saved));
        }
    }

    // Runs on whichever thread changed the setting. It records the new value, counts a save and
    // posts it; the file is written later by a worker. The two locks are taken one after the other
    // here, not nested.
    void onConfigChanged(ConfigScope scope, const std::string& key) {
        if (scope != ConfigScope::Machine || config == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(machineMutex);
            // The listener receives the scope and key but no value, so the value is read back from
            // the store.
            machineValues.set(foundation::toLower(key), config->get(key));
        }
        const foundation::WorkQueueHandle filesystem = foundation::WorkQueueHandle::fromName("filesystem");
        // Without the queue the new value stays in machineValues, but no save is counted for it.
        if (!filesystem.isValid()) {
            return;
        }
        {
            Vey::Thread::LockGuard counting(writeMutex);
            if (writesFinished) {
                return;
            }
            // Counted before posting: a worker could otherwise run the job first and decrement a
            // count of 0, which wraps in an unsigned type, and finishMachineWrites() could miss a
            // save that is already queued.
            ++pendingWrites;
        }
        // The job holds a plain pointer to this Impl, which therefore has to outlive the queued
        // jobs. It keeps writeMutex through the whole write, so two saves cannot overlap.
        const auto posted = filesystem.post([this] {
            Vey::Thread::LockGuard writing(writeMutex);
            if (writesFinished) {
                return;
            }
            --pendingWrites;
            writeMachineValues();
        });
        if (posted != foundation::PostResult::Posted) {
            {
                Vey::Thread::LockGuard counting(writeMutex);
                // finishMachineWrites() may have set the count to 0 between the counting and the
                // failed post, so it is lowered only while above 0; it would wrap otherwise.
                pendingWrites -= pendingWrites > 0 ? 1 : 0;
            }
            VYX_LOG_WARN("Machine settings not written: the filesystem queue no longer accepts work");
        }
    }

    // Replaces the queued saves by one write on the calling thread. With three saves pending, the
    // count drops from 3 to 0 and the file is written once; the three jobs then see writesFinished
    // and return. Later changes still update machineValues but are no longer written, and a second
    // call does nothing.
    void finishMachineWrites() {
        Vey::Thread::LockGuard writing(writeMutex);
        if (writesFinished) {
            return;
        }
        writesFinished = true;
        // Each save writes the values current when it runs: one write now stands for every save
        // still queued.
        if (pendingWrites > 0) {
            pendingWrites = 0;
            writeMachineValues();
        }
    }
};

// The order of the steps matters: the settings are layered before the log file is opened, since
// the log level and time format come from them, and init() relies on everything created here.
AppMainCommon::AppMainCommon(const AppMainCommonConfig& config)
    : mAllocator("default"), mConfig(config), mImpl(std::make_unique<Impl>()) {
    // The process-wide tables and registries were set up before main.
    (void)programStaticsAttached();
    step("construct.companionTable");
    initCompanionTable();

    step("construct.allocator");
    Vey::Allocator::SetDefaultAllocator(&mAllocator);

    step("construct.workingFolder");
    const std::string exePath = foundation::getExecutablePath();
    mImpl->programFolder = folderOf(exePath);
    if (!mImpl->programFolder.empty()) {
        // Relative resource paths then resolve against wherever the program was started from.
        (void)Vey::IO::SetCurrentWorkingDirectory(mImpl->programFolder.c_str());
    }
    const char* argv0 = (mConfig.argc > 0 && mConfig.argv != nullptr) ? mConfig.argv[0] : nullptr;
    // The name without its folder becomes the log name, the program name for the configuration
    // layers and the stem of the first resource bundle: "/opt/app/player" gives "player" and
    // "player.rcc.enc". The executable's path steps in when argv[0] is missing.
    mAppName = foundation::fileNameOf(argv0 != nullptr ? std::string(argv0) : exePath);

    step("construct.telemetry");
    mImpl->online = onlineServices();
    if (mImpl->online != nullptr) {
        mImpl->telemetry = mImpl->online->createTelemetryManager();
    }
    // Stays null when there are no online services, so users of the global have to expect null.
    foundation::gTelemetry = mImpl->telemetry.get();

    step("construct.logger");
    mImpl->logger = std::make_unique<Logger>();
    gLogger = mImpl->logger.get();

    step("construct.exceptionSystem");
    gExceptionSystem = services::exception::ExceptionSystem::create(exePath);
    // Crash capture sits below the shell: it learns the version and environment from here.
    services::exception::setFullVersionSource([] { return std::string(getVersionInfo().fullVersion); });
    services::exception::setEnvironmentNameSource([] { return environmentName(); });

    step("construct.configSystem");
    mImpl->config = std::make_unique<ConfigSystem>();
    services::settings::gConfigSystem = mImpl->config.get();

    step("construct.dataStore");
    // release() leaves the raw global as the owner. The destructor wraps it in a unique_ptr again
    // to hand it to destroy().
    foundation::gDataStore = foundation::DataStore::create().release();

    step("construct.libraryPaths");
    // A static call that works before the application object exists. It replaces Qt's plugin
    // search list, so only the program folder is searched.
    QCoreApplication::setLibraryPaths(QStringList{QString::fromStdString(mImpl->programFolder)});

    step("construct.resourceBundles");
    registerEncryptedResource(ResourceBundle{mAppName + ".rcc.enc", ""});
    registerEncryptedResource(ResourceBundle{"common.rcc.enc", ""});
    for (const ResourceBundle& bundle : mConfig.resourceBundles) {
        registerEncryptedResource(bundle);
    }

    step("construct.configLayers");
    // Collected now and logged further down, because the log file is opened only after the
    // settings are applied.
    std::vector<std::string> gateMessages;
    gConfigurable = isConfigurable(gateMessages);
    mImpl->machineIni = detail::machineIniPath();
    // What a saver killed half-way left beside the file.
    (void)foundation::removeStaleTemporaries(mImpl->machineIni);
    ConfigLayerSetup setup;
    setup.programName = mAppName;
    setup.machineIniPath = mImpl->machineIni;
    setup.applyDefaultConfigurationFn = mConfig.applyDefaultConfigurationFn;
    setup.applyExtendedConfigurationFn = mConfig.applyExtendedConfigurationFn;
    applyConfigurationLayers(setup, *mImpl->config);

    step("construct.logFile");
    mImpl->logger->init(mAppName.c_str(), mImpl->config->getInt("logging.logLevel", 99999),
                        mImpl->config->getBool("app.logLocalTime", false));
    VYX_LOG_INFO("[STARTUP] app[{}], configurable[{}], processId[{}]", mAppName,
                 gConfigurable ? "true" : "false", foundation::getCurrentProcessId());
    const VersionInfo version = getVersionInfo();
    VYX_LOG_INFO("Version: {}.{}.{}.{}.{}", version.major, version.minor, version.patch, version.build,
                 version.commit != nullptr ? version.commit : "");
    if (!gConfigurable) {
        for (const std::string& message : gateMessages) {
            VYX_LOG_INFO("{}", message);
        }
    }

    step("construct.pcSignSecrets");
    decryptPcSignSecrets();
    step("construct.done");
}

void AppMainCommon::init() {
    ConfigSystem& store = *mImpl->config;
    // Qt speaks up as soon as its threads start (the HTTP thread's event loop, before the
    // application object exists): from here its words go to the log, not to standard error. The
    // step below sets whether they are echoed too.
    installQtMessageHandler(false);

    step("init.workQueues");
    std::vector<foundation::WorkQueueSpec> specs = mConfig.workQueues;
    for (const char* name : kFrameworkQueues) {
        specs.push_back(foundation::WorkQueueSpec{name, 0});
    }
    // A failure is logged and start-up goes on: the handles looked up by name below then refer to
    // whatever queues exist already.
    if (!foundation::initWorkQueues(specs)) {
        VYX_LOG_ERROR("Work queues already exist; the program's own queues were not added");
    }

    step("init.trustedClock");
    mImpl->clock = std::make_unique<TrustedClock>();
    gTrustedClock = mImpl->clock.get();
    mImpl->logger->setClock(mImpl->clock.get());

    step("init.localizationSystem");
    mImpl->localization = std::make_unique<services::localization::LocalizationSystem>();
    gLocalizationSystem = mImpl->localization.get();

    step("init.errorAccumulator");
    // The accumulator is given the clock itself, so the clock has to be created first; term()
    // frees the two in the opposite order.
    mImpl->errors = std::make_unique<ErrorAccumulator>(readErrorThresholds(store), *mImpl->clock);
    gErrorAccumulator = mImpl->errors.get();

    step("init.workerPool");
    uint64_t total = 0;
    // Settles the thread count per queue before a thread is started. For "network", 300 is over
    // the limit and becomes the default 6 rather than 256, 0 becomes 1, and 256 itself is
    // accepted.
    for (size_t i = 0; i < 5; ++i) {
        // A value that is no unsigned number ("-1" included) gives the default and its own WARN.
        uint64_t count = store.getUInt64(kWorkerCountKeys[i], kWorkerCountDefaults[i]);
        if (count > kMaxWorkerThreads) {
            const std::string text = store.get(kWorkerCountKeys[i], "");
            VYX_LOG_WARN("Thread count for '{}' is out of range [{}]; starting {}", kFrameworkQueues[i],
                         services::settings::settingValueForLog(kWorkerCountKeys[i], text),
                         kWorkerCountDefaults[i]);
            count = kWorkerCountDefaults[i];
        }
        // A queue that receives work but has no thread would hold its work forever.
        if (count == 0) {
            VYX_LOG_WARN("Thread count for '{}' is 0; starting one thread", kFrameworkQueues[i]);
            count = 1;
        }
        mWorkerCounts[i] = count;
        total += count;
    }
    // Writes the corrected counts back, so mConfig shows what is really started and not what was
    // asked for.
    mConfig.networkThreadCount = mWorkerCounts[0];
    mConfig.httpWaitThreadCount = mWorkerCounts[1];
    mConfig.fileSystemThreadCount = mWorkerCounts[2];
    mConfig.dialogThreadCount = mWorkerCounts[3];
    mConfig.graphqlThreadCount = mWorkerCounts[4];
    mImpl->pool = std::make_unique<foundation::WorkerPool>();
    // The sum over the five queues; with the defaults it is 6 + 2 + 4 + 1 + 2 = 15.
    mImpl->pool->reserve(total);
    for (size_t i = 0; i < 5; ++i) {
        mImpl->pool->start(foundation::WorkQueueHandle::fromName(kFrameworkQueues[i]), mWorkerCounts[i]);
    }

    step("init.configListener");
    // Seeding comes before the listener is added; the other way round, an old value from the file
    // could overwrite a change that had just been recorded.
    mImpl->seedMachineValues(store);
    Impl* impl = mImpl.get();
    // The callback keeps a raw pointer to Impl, so the listener must be removed while Impl exists;
    // term() does that through the id kept here.
    mImpl->configListenerId = store.addListener(
        [impl](ConfigScope scope, const std::string& key) { impl->onConfigChanged(scope, key); });

    step("init.httpService");
    if (mImpl->online != nullptr) {
        mImpl->online->startHttpService(foundation::WorkQueueHandle::fromName("http-wait"));
    }
    step("init.graphql");
    if (mImpl->online != nullptr) {
        mImpl->online->initGraphQl(foundation::WorkQueueHandle::fromName("graphql"));
    }

    step("init.localization");
    mImpl->localization->init("en-US", services::localization::iso639CultureTable());

    step("init.telemetry");
    // Comes after the HTTP service has started, because sendTelemetryRequest() posts through the
    // online services, and after the trusted clock, which is handed over here.
    if (mImpl->online != nullptr && mImpl->telemetry != nullptr) {
        mImpl->online->setTelemetryClock(mImpl->telemetry.get(), mImpl->clock.get());
        mImpl->online->startTelemetry(mImpl->telemetry.get(), readFileToString(":/config/telemetry.json"),
                                      &sendTelemetryRequest);
    }

    step("init.crashListener");
    if (gExceptionSystem != nullptr) {
        gExceptionSystem->setCrashingAppLogFilePath(mImpl->logger->filePath());
        gExceptionSystem->addCrashListener([](services::exception::CrashInfo info) {
            VYX_LOG_INFO("*** Crash notification was fired, starting crash reporter.");
            (void)startCrashReporter(info);
        });
    }

    step("init.language");
    initLanguage();
    // The adapter is built on gLanguage, so initLanguage() has to run first and term() drops the
    // adapter before the language.
    mTranslator = std::make_unique<services::qtUtils::QtTranslatorAdapter>(gLanguage);
    mInitialized = true;

    step("init.qtMessageHandler");
    installQtMessageHandler(store.getBool("qt.echoLogsToConsole", false));

    if (store.getBool("app.handlePowerEvents", false)) {
        step("init.powerEvents");
        mPowerListenerId = services::platform::registerPowerNotifications(
            [this](services::platform::PowerStateChangeEvent event) { onPowerStateChange(event); });
    }
    step("init.done");
}

// Stops the services in the reverse of their start in init(): telemetry first, as its requests go
// out through the services stopped after it. The flag lets a caller run this ahead of term(),
// whose own call then returns at once.
void AppMainCommon::stopOnlineServices() {
    if (mOnlineStopped) {
        return;
    }
    mOnlineStopped = true;
    step("term.telemetry");
    if (mImpl->online != nullptr && mImpl->telemetry != nullptr) {
        mImpl->online->stopTelemetry(mImpl->telemetry.get());
    }
    step("term.graphql");
    if (mImpl->online != nullptr) {
        mImpl->online->termGraphQl();
    }
    step("term.httpService");
    if (mImpl->online != nullptr) {
        mImpl->online->stopHttpService();
    }
}

// The last save runs on the calling thread and needs no worker or queue. term() does not call
// this.
void AppMainCommon::finishMachineSettingsWrites() {
    mImpl->finishMachineWrites();
}

void AppMainCommon::term() {
    ConfigSystem& store = *mImpl->config;
    if (store.getBool("app.handlePowerEvents", false)) {
        step("term.powerEvents");
        services::platform::unregisterPowerNotifications(mPowerListenerId);
    }
    step("term.qtMessageHandler");
    uninstallQtMessageHandler();

    step("term.language");
    mTranslator.reset();
    termLanguage();

    // Runs before the worker pool is stopped, so the queues handed to the online services still
    // have their threads while those shut down.
    stopOnlineServices();

    step("term.errorAccumulator");
    gErrorAccumulator = nullptr;
    mImpl->errors.reset();

    step("term.workers");
    // Changes from now on have no queue to write them from.
    store.removeListener(mImpl->configListenerId);
    // From here a post no longer succeeds, which keeps new work from arriving while the workers
    // wind down.
    foundation::stopAcceptingWork();
    if (mImpl->pool) {
        mImpl->pool->requestStop();
        // Workers asleep on an empty queue have to wake to notice the stop request. The wake-up is
        // repeated after each timed-out wait, for a worker that was busy the first time and has
        // gone to sleep since.
        foundation::wakeAllWorkQueues();
        for (int i = 0; i < kWorkerStopSteps; ++i) {
            if (mImpl->pool->waitForExit(kWorkerStopStepMs)) {
                break;
            }
            foundation::wakeAllWorkQueues();
        }
        mImpl->pool->release();
        mImpl->pool.reset();
    }
    // Comes after the pool is gone, since the workers take their work from these queues.
    foundation::destroyWorkQueues();

    step("term.resourceBundles");
    unregisterEncryptedResources();

    step("term.destroyTelemetry");
    foundation::gTelemetry = nullptr;
    mImpl->telemetry.reset();

    step("term.destroyLocalization");
    gLocalizationSystem = nullptr;
    mImpl->localization.reset();

    step("term.destroyClock");
    gTrustedClock = nullptr;
    mImpl->clock.reset();
    mImpl->logger->setClock(nullptr);
    mInitialized = false;
    step("term.done");
}

// Takes down what the constructor built, and expects term() to have run if init() did. The
// settings go before the logger, and the crash handler outlives both.
AppMainCommon::~AppMainCommon() {
    step("destroy.dataStore");
    foundation::DataStore::destroy(std::unique_ptr<foundation::DataStore>(foundation::gDataStore));
    foundation::gDataStore = nullptr;

    step("destroy.configSystem");
    services::settings::gConfigSystem = nullptr;
    mImpl->config.reset();

    step("destroy.logger");
    gLogger = nullptr;
    mImpl->logger.reset();

    step("destroy.exceptionSystem");
    services::exception::ExceptionSystem::destroy(gExceptionSystem);
    gExceptionSystem = nullptr;
    // Clears the callbacks the constructor registered, so crash handling no longer calls back into
    // the shell.
    services::exception::setFullVersionSource(nullptr);
    services::exception::setEnvironmentNameSource(nullptr);

    step("destroy.allocator");
    Vey::Allocator::SetDefaultAllocator(nullptr);
    // Already empty after term(); this covers an object destroyed without it.
    mTranslator.reset();
    step("destroy.done");
}

// The two events mirror each other. On suspend the listeners run first, so that what they log is
// included in the flush; on resume the log is reopened first, so that the listeners can write to
// it.
void AppMainCommon::onPowerStateChange(services::platform::PowerStateChangeEvent event) {
    switch (event) {
    case services::platform::Suspend:
        mSuspendListeners.notifyListeners();
        if (gLogger != nullptr) {
            gLogger->flush();
        }
        break;
    case services::platform::Resume:
        if (gLogger != nullptr) {
            gLogger->reopen();
        }
        mResumeListeners.notifyListeners();
        break;
    default:
        VYX_LOG_DEBUG("Received unhandled PowerStateChangeEvent event.  type[{}]", static_cast<int>(event));
        break;
    }
}

Vey::Allocator::ICoreAllocator* getDefaultAllocator() {
    return Vey::Allocator::GetDefaultAllocator();
}

// Does nothing when no default allocator is set, as after the destructor has run; the block is
// then not freed.
void freeWithDefaultAllocator(void* block) {
    if (Vey::Allocator::ICoreAllocator* allocator = Vey::Allocator::GetDefaultAllocator()) {
        allocator->Free(block, 0);
    }
}

ErrorThresholds readErrorThresholds(ConfigSystem& store) {
    static const ErrorThresholds kDefaults;
    ErrorThresholds t;
    // contains() separates a missing key from a stored 0: a missing key gives the built-in window,
    // while a stored 0 is kept as 0.
    auto window = [&store](const char* key, int64_t fallback) {
        return store.contains(key) ? static_cast<int64_t>(store.getInt(key, 0)) : fallback;
    };
    t.criticalWindowSeconds = window("app.errorTimeWindowCritical", kDefaults.criticalWindowSeconds);
    t.criticalCount = store.getUInt("app.errorEventCountCritical", kDefaults.criticalCount);
    t.majorWindowSeconds = window("app.errorTimeWindowMajor", kDefaults.majorWindowSeconds);
    t.majorCount = store.getUInt("app.errorEventCountMajor", kDefaults.majorCount);
    t.minorWindowSeconds = window("app.errorTimeWindowMinor", kDefaults.minorWindowSeconds);
    t.minorCount = store.getUInt("app.errorEventCountMinor", kDefaults.minorCount);
    return t;
}

// The result says whether the request is finished with, not whether it succeeded. 200 gives true
// and 503 gives false, so that it can be tried again; 404 gives true as well, because repeating it
// is not expected to help.
bool determineTransportStatus(int status) {
    switch (status) {
    case 200:
        return true;
    case 408:
    case 500:
    case 502:
    case 503:
    case 504:
        VYX_LOG_WARN("[Telemetry] Http request failed. Status: {}.", status);
        return false;
    default:
        VYX_LOG_WARN("[Telemetry] Http request failed. Status: {}. Not retrying", status);
        return true;
    }
}

// Blocks the calling thread while waiting for the answer, with a timeout of 5000 ms. Without
// online services the status is 0, which falls into the default case and returns true, so the
// request is given up.
bool sendTelemetryRequest(const std::string& url, TelemetryHeaders headers, std::string body) {
    IOnlineServices* online = onlineServices();
    const int32_t status =
        online != nullptr ? online->postAndWait(url, std::move(headers), std::move(body), kTelemetryTimeoutMs)
                          : 0;
    return determineTransportStatus(status);
}

// Uses the configured language, or else the system's, which is then stored in the user scope. Both
// writes are outside the machine scope, so the listener that init() added ignores them. Without a
// settings store gLanguage stays unset.
void initLanguage() {
    ConfigSystem* store = services::settings::gConfigSystem;
    if (store == nullptr) {
        return;
    }
    std::string code = store->get("location.language");
    if (code.empty()) {
        code = systemLanguage();
        store->set("location.language", code, ConfigScope::User);
    }
    store->set("user.language", code, ConfigScope::Application);
    gLanguage = std::make_unique<Language>(Language::kXmlCatalogue, code);
}

void termLanguage() {
    gLanguage.reset();
}

} // namespace vyx::apps
