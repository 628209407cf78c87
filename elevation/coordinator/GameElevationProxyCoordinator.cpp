/*
 * Drives one game launch through a state machine: the user's credentials, profile and environment
 * are gathered, the program file is verified, and the process is created, then watched until it
 * ends. requestLaunch() stores its input and posts an event, requestResume() just posts one; the
 * work happens in tick(), where actions fill the shared LaunchSession and post the events whose
 * guards pick the next state. A failed step on the way into the game leads through the error state
 * back to idle, where an empty session replaces the old one.
 */
#include "elevation/coordinator/GameElevationProxyCoordinator.h"

#include <unistd.h>

#include "elevation/gamemanagement/LaunchEnvironment.h"
#include "elevation/gamemanagement/ProcessMonitor.h"
#include "elevation/process/Process.h"
#include "foundation/fsm/Fsm.h"
#include "foundation/logging/Log.h"

namespace vyx {

// Event ids of the launch machine; they carry no payload.
struct EventReset {
    // post() sends only this number and the transitions match on it, so the ids here must differ
    // from one another.
    static constexpr uint32_t kTypeId = 0x76E44598u;
};
struct EventLaunchGameRequest {
    static constexpr uint32_t kTypeId = 0xD236F8E7u;
};
struct EventCheckUserImpersonation {
    static constexpr uint32_t kTypeId = 0xDE243595u;
};
struct EventValidateBinarySignature {
    static constexpr uint32_t kTypeId = 0x506A0C77u;
};
// Posted once after the creation attempt and again on each update in game; the state it arrives in
// decides whether it asks for a created or an ended process.
struct EventCheckProcessStatus {
    static constexpr uint32_t kTypeId = 0x3178731Bu;
};
struct EventResumeProcess {
    static constexpr uint32_t kTypeId = 0x37882B00u;
};

namespace apps {

namespace gm = services::gameManagement;
namespace proc = services::process;

namespace {

// The program file opened once for the signature check and kept for the launch.
class OpenedFile {
public:
    OpenedFile() = default;
    explicit OpenedFile(int fd) : mFd(fd) {}
    ~OpenedFile() { reset(); }
    OpenedFile(OpenedFile&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }
    OpenedFile& operator=(OpenedFile&& other) noexcept {
        if (this != &other) {
            reset();
            mFd = other.mFd;
            other.mFd = -1;
        }
        return *this;
    }
    void reset() {
        // 0 is a valid descriptor; only negative values, such as the result of a failed open, mean
        // there is nothing to close.
        if (mFd >= 0) {
            close(mFd);
            mFd = -1;
        }
    }
    int get() const { return mFd; }

private:
    int mFd = -1;
};

} // namespace

// All that one launch holds. doCleanUp() and the host's destructor release it by assigning a
// default session, so a field added here needs a default that means idle and a move assignment
// that gives up the old value.
struct LaunchSession {
    std::shared_ptr<const proc::platform::Credentials> userToken;
    std::shared_ptr<const services::platform::UserProfile> profileHandle;
    std::shared_ptr<const std::vector<std::string>> environmentBlock;
    gm::ProcessMonitor processMonitor;
    std::shared_ptr<proc::Process> process;
    proc::ProcessInfo processInfo;
    GameElevationProxyCoordinator::LaunchRequest request;
    GameElevationProxyCoordinator::LaunchStatus status = GameElevationProxyCoordinator::None;
    // Filled by isSignatureValid(). processInfo.executableHandle carries the same number, so the
    // file must stay open through createProcess().
    OpenedFile executable;
    // Blocks a second request while the first still waits for a tick and the state is still idle.
    bool launchRequested = false;
};

// Owns the machine and the session, and supplies the machine's actions and guards. The machine
// calls back with a plain pointer to this object, so it must not change address while the machine
// lives.
class GameElevationProxyCoordinator::FsmHost {
public:
    FsmHost(GameElevationProxyCoordinator& owner, Services services);
    ~FsmHost();

    void tick() {
        // Update actions run first, and the number of events is read after them, so what they post
        // is counted in the same tick.
        mFsm.update();
        mFsm.processEvents(mFsm.pendingEvents());
    }
    bool requestLaunch(const LaunchRequest& request);
    bool requestResume();
    std::string stateName() const { return mFsm.currentStateName(); }
    LaunchStatus status() const { return mSession.status; }

private:
    // The cast matches setHost(this) in the constructor; the host pointer must be an FsmHost.
    static FsmHost& self(void* host) { return *static_cast<FsmHost*>(host); }
    void post(uint32_t typeId) {
        if (mFsm.isRunning()) {
            mFsm.postEvent(typeId);
        }
    }
    void buildStateMachine();

    static void doCleanUp(void* host, void*);
    // Posts the one event that leaves the error state, so a failed launch returns to idle without
    // help from a caller.
    static void doNotifyError(void* host, void*) { self(host).post(EventReset::kTypeId); }
    static void doObtainImpersonationToken(void* host, void*);
    static void doLoadUserProfile(void* host, void*);
    static void doLoadUserEnvironment(void* host, void*);
    static void doValidateBinarySignature(void* host, void*) {
        self(host).post(EventValidateBinarySignature::kTypeId);
    }
    static void doCheckUserImpersonation(void* host, void*) {
        self(host).post(EventCheckUserImpersonation::kTypeId);
    }
    static void doCreateProcess(void* host, void*);
    static void doResumeProcess(void* host, void*);
    static void doProcessActiveGames(void* host, void*);

    bool isSignatureValid();
    // One test covers all three steps, as each loader stores null when what it builds on is
    // missing.
    bool isUserImpersonated() const {
        return mSession.userToken && mSession.profileHandle && mSession.environmentBlock;
    }
    // query() gives 1 only for an active job, so a failed query counts as not created.
    bool isProcessCreated() { return mSession.process && mSession.processMonitor.query() == 1; }
    bool isProcessRunning() { return mSession.processMonitor.query() == 1; }
    bool buildLaunchEnvironment(std::string& environment) const;

    GameElevationProxyCoordinator& mOwner;
    Services mServices;
    LaunchSession mSession;
    foundation::Fsm mFsm;
};

GameElevationProxyCoordinator::FsmHost::FsmHost(GameElevationProxyCoordinator& owner, Services services)
    : mOwner(owner), mServices(std::move(services)) {
    // Only what the caller left out is filled in, so one service can be supplied while the other
    // still comes from the platform.
    if (!mServices.sessions) {
        mServices.sessions = services::platform::makeSystemSessionSource();
    }
    if (!mServices.verifier) {
        mServices.verifier = services::platform::makeSignatureVerifier();
    }
    mFsm.setHost(this);
    mFsm.setName("GameElevationProxyFSM");
    const struct {
        uint32_t id;
        const char* fullName;
        const char* shortName;
    } events[] = {
        {EventReset::kTypeId, "vyx::EventReset", "EventReset"},
        {EventLaunchGameRequest::kTypeId, "vyx::EventLaunchGameRequest", "EventLaunchGameRequest"},
        {EventCheckUserImpersonation::kTypeId, "vyx::EventCheckUserImpersonation",
         "EventCheckUserImpersonation"},
        {EventValidateBinarySignature::kTypeId, "vyx::EventValidateBinarySignature",
         "EventValidateBinarySignature"},
        {EventCheckProcessStatus::kTypeId, "vyx::EventCheckProcessStatus", "EventCheckProcessStatus"},
        {EventResumeProcess::kTypeId, "vyx::EventResumeProcess", "EventResumeProcess"},
    };
    for (const auto& e : events) {
        mFsm.registerEvent(
            e.id, 1, 1, [](void*) {}, e.fullName, e.shortName);
    }
    buildStateMachine();
    mFsm.start();
}

GameElevationProxyCoordinator::FsmHost::~FsmHost() {
    // A launch in progress gives back what it holds: the user's records, and a game that was
    // never resumed is killed with its job.
    mSession = LaunchSession();
}

void GameElevationProxyCoordinator::FsmHost::buildStateMachine() {
    using foundation::Fsm;
    // requestLaunch() and requestResume() compare the names "idle" and "inGame" as text, so a
    // rename here must be made there too.
    Fsm::Handle idle = mFsm.addState("idle");
    Fsm::Handle error = mFsm.addState("error");
    Fsm::Handle impersonateUser = mFsm.addState("impersonateUser");
    Fsm::Handle validateBinarySignature = mFsm.addState("validateBinarySignature");
    Fsm::Handle createProcess = mFsm.addState("createProcess");
    Fsm::Handle inGame = mFsm.addState("inGame");

    Fsm::Handle aCleanUp = mFsm.addAction("doCleanUp", 0, &doCleanUp);
    Fsm::Handle aNotifyError = mFsm.addAction("doNotifyError", 0, &doNotifyError);
    Fsm::Handle aToken = mFsm.addAction("doObtainImpersonationToken", 0, &doObtainImpersonationToken);
    Fsm::Handle aProfile = mFsm.addAction("doLoadUserProfile", 0, &doLoadUserProfile);
    Fsm::Handle aEnvironment = mFsm.addAction("doLoadUserEnvironment", 0, &doLoadUserEnvironment);
    Fsm::Handle aValidate = mFsm.addAction("doValidateBinarySignature", 0, &doValidateBinarySignature);
    Fsm::Handle aCheckUser = mFsm.addAction("doCheckUserImpersonation", 0, &doCheckUserImpersonation);
    Fsm::Handle aCreate = mFsm.addAction("doCreateProcess", 0, &doCreateProcess);
    Fsm::Handle aResume = mFsm.addAction("doResumeProcess", 0, &doResumeProcess);
    Fsm::Handle aActiveGames = mFsm.addAction("doProcessActiveGames", 0, &doProcessActiveGames);

    Fsm::Handle gSignature =
        mFsm.addGuard("isSignatureValid", 0, [](void* host, void*) { return self(host).isSignatureValid(); });
    Fsm::Handle gImpersonated = mFsm.addGuard(
        "isUserImpersonated", 0, [](void* host, void*) { return self(host).isUserImpersonated(); });
    Fsm::Handle gCreated =
        mFsm.addGuard("isProcessCreated", 0, [](void* host, void*) { return self(host).isProcessCreated(); });
    Fsm::Handle gRunning =
        mFsm.addGuard("isProcessRunning", 0, [](void* host, void*) { return self(host).isProcessRunning(); });

    mFsm.setEntryActions(idle, {aCleanUp});
    mFsm.setEntryActions(error, {aNotifyError});
    // The order matters: the profile needs the token, and the environment needs both.
    mFsm.setEntryActions(impersonateUser, {aToken, aProfile, aEnvironment});
    mFsm.setUpdateActions(impersonateUser, {aCheckUser});
    mFsm.setEntryActions(validateBinarySignature, {aValidate});
    mFsm.setEntryActions(createProcess, {aCreate});
    mFsm.setUpdateActions(inGame, {aActiveGames});

    mFsm.addTransition(idle, EventLaunchGameRequest::kTypeId, {}, {}, impersonateUser);
    mFsm.addTransition(error, EventReset::kTypeId, {}, {}, idle);
    mFsm.addTransition(impersonateUser, EventCheckUserImpersonation::kTypeId, gImpersonated, {},
                       validateBinarySignature);
    mFsm.addTransition(impersonateUser, EventCheckUserImpersonation::kTypeId, gImpersonated.negated(), {},
                       error);
    mFsm.addTransition(validateBinarySignature, EventValidateBinarySignature::kTypeId, gSignature, {},
                       createProcess);
    mFsm.addTransition(validateBinarySignature, EventValidateBinarySignature::kTypeId, gSignature.negated(),
                       {}, error);
    mFsm.addTransition(createProcess, EventCheckProcessStatus::kTypeId, gCreated, {}, inGame);
    mFsm.addTransition(createProcess, EventCheckProcessStatus::kTypeId, gCreated.negated(), {}, error);
    // inGame has no entry actions, so going back to itself runs nothing but the resume.
    mFsm.addTransition(inGame, EventResumeProcess::kTypeId, {}, {aResume}, inGame);
    // While the game runs the guard fails and the event has no effect; the move to idle comes once
    // no process is active or the query fails.
    mFsm.addTransition(inGame, EventCheckProcessStatus::kTypeId, gRunning.negated(), {}, idle);
    mFsm.setInitialState(idle);
}

bool GameElevationProxyCoordinator::FsmHost::requestLaunch(const LaunchRequest& request) {
    // The state stays idle until tick() handles the event, so the flag is needed as well: of two
    // calls before one tick the first returns true, the second returns false and leaves the stored
    // request alone.
    if (mFsm.currentStateName() != "idle" || mSession.launchRequested) {
        return false;
    }
    mSession.request = request;
    mSession.launchRequested = true;
    post(EventLaunchGameRequest::kTypeId);
    return true;
}

bool GameElevationProxyCoordinator::FsmHost::requestResume() {
    // A game that is created but not yet past the status check is still in createProcess, so the
    // request is refused then and must be repeated.
    if (mFsm.currentStateName() != "inGame") {
        return false;
    }
    post(EventResumeProcess::kTypeId);
    return true;
}

void GameElevationProxyCoordinator::FsmHost::doCleanUp(void* host, void*) {
    FsmHost& h = self(host);
    // The game can end between the tick's status check and the transition's own check; the
    // listeners must still hear that a running game is over.
    if (h.mSession.status == Running) {
        // Skipped when doProcessActiveGames() has already set NotRunning, so listeners hear of the
        // end once.
        h.mOwner.notifyStatus(NotRunning);
    }
    // Dropping the session gives back the user's records, the monitor and the process reference.
    h.mSession = LaunchSession();
}

void GameElevationProxyCoordinator::FsmHost::doObtainImpersonationToken(void* host, void*) {
    FsmHost& h = self(host);
    h.mSession.userToken = services::platform::obtainActiveUserCredentials(*h.mServices.sessions);
}

void GameElevationProxyCoordinator::FsmHost::doLoadUserProfile(void* host, void*) {
    FsmHost& h = self(host);
    h.mSession.profileHandle =
        h.mSession.userToken ? services::platform::loadUserProfile(*h.mSession.userToken) : nullptr;
}

void GameElevationProxyCoordinator::FsmHost::doLoadUserEnvironment(void* host, void*) {
    FsmHost& h = self(host);
    h.mSession.environmentBlock =
        h.mSession.userToken && h.mSession.profileHandle
            ? services::platform::createUserEnvironment(*h.mSession.userToken, *h.mSession.profileHandle)
            : nullptr;
}

bool GameElevationProxyCoordinator::FsmHost::isSignatureValid() {
    // The file is opened once: what is checked here is what is started later.
    int error = 0;
    OpenedFile file(proc::platform::openExecutable(mSession.request.executable, error));
    if (file.get() < 0 || !mServices.verifier->verify(file.get(), mSession.request.executable)) {
        return false;
    }
    // Ownership passes to the session so that the descriptor outlives this check and
    // doCreateProcess() can hand on the very file that was verified.
    mSession.executable = std::move(file);
    return true;
}

bool GameElevationProxyCoordinator::FsmHost::buildLaunchEnvironment(std::string& environment) const {
    const LaunchRequest& r = mSession.request;
    gm::EnvironmentData data;
    data.authToken = r.authToken;
    data.authCode = r.authCode;
    data.launchCode = r.launchCode;
    data.rtpLaunchCode = r.rtpLaunchCode;
    data.contentId = r.contentId;
    data.connectionId = r.connectionId;
    data.sessionKey = r.sessionKey;
    data.gameLocale = r.gameLocale;
    data.launchEnvironment = r.launchEnvironment;
    data.launchUserId = r.launchUserId;
    data.offlineMode = r.offlineMode;
    // The base map is empty, so the text holds the launch variables alone; false means that a
    // required value is missing or the text is too long.
    return gm::prepareLaunchEnvironment(data, {}, environment);
}

void GameElevationProxyCoordinator::FsmHost::doCreateProcess(void* host, void*) {
    FsmHost& h = self(host);
    LaunchSession& s = h.mSession;
    s.processInfo.userToken = s.userToken;
    s.processInfo.executable = s.request.executable;
    s.processInfo.currentDirectory = s.request.workingDirectory;
    s.processInfo.commandLine = s.request.commandLine;
    s.processInfo.elevate = true;
    s.processInfo.executableHandle = s.executable.get();
    if (!h.buildLaunchEnvironment(s.processInfo.environment)) {
        VYX_LOG_ERROR("Error building environment block.");
    } else {
        auto process = std::make_shared<proc::Process>();
        const int result = process->createProcess(s.processInfo);
        if (result != 0) {
            VYX_LOG_ERROR("Error creating process [{}]", result);
        } else {
            gm::ProcessHandle handle;
            handle.pidfd = process->handles()->pidfd;
            handle.job = process->handles()->job;
            // The monitor duplicates the pidfd for itself, so it does not depend on the descriptor
            // in `handle` staying open.
            s.processMonitor = gm::ProcessMonitor(std::make_unique<gm::MonitorJobObject>(), handle);
            s.process = std::move(process);
            s.status = Created;
        }
    }
    // Failure is reported too: the status is then still None, as the session began with it.
    h.mOwner.notifyStatus(s.status);
    // Posted on success and failure alike; isProcessCreated() then picks inGame or error, and
    // without the event the machine would stay in createProcess.
    h.post(EventCheckProcessStatus::kTypeId);
}

void GameElevationProxyCoordinator::FsmHost::doResumeProcess(void* host, void*) {
    FsmHost& h = self(host);
    if (!h.mSession.process || h.mSession.process->run() != 0) {
        h.mSession.status = None;
    }
}

void GameElevationProxyCoordinator::FsmHost::doProcessActiveGames(void* host, void*) {
    FsmHost& h = self(host);
    // Any answer but 1 counts as ended, so a failed query (0) ends the session just as a finished
    // job (2) does.
    const LaunchStatus status = h.mSession.processMonitor.query() == 1 ? Running : NotRunning;
    // Listeners are told of changes only: a game that stays Running over many ticks is announced
    // once.
    if (status != h.mSession.status) {
        h.mSession.status = status;
        h.mOwner.notifyStatus(status);
    }
    // Posted on each update; its guard queries the monitor anew, so the answer can differ from the
    // one above.
    h.post(EventCheckProcessStatus::kTypeId);
}

GameElevationProxyCoordinator::GameElevationProxyCoordinator() : GameElevationProxyCoordinator(Services{}) {}

GameElevationProxyCoordinator::GameElevationProxyCoordinator(Services services)
    : mHost(std::make_unique<FsmHost>(*this, std::move(services))) {}

GameElevationProxyCoordinator::~GameElevationProxyCoordinator() = default;

void GameElevationProxyCoordinator::tick() {
    VYX_DCHECK_CALLED_ON_THREAD(mTickingThread);
    mHost->tick();
}

int32_t GameElevationProxyCoordinator::addStatusListener(std::function<void(LaunchStatus)> listener) {
    return mStatusListeners.addListener(std::move(listener));
}

void GameElevationProxyCoordinator::notifyStatus(LaunchStatus status) {
    mStatusListeners.notifyListeners(status);
}

bool GameElevationProxyCoordinator::requestLaunch(const LaunchRequest& request) {
    VYX_DCHECK_CALLED_ON_THREAD(mTickingThread);
    return mHost->requestLaunch(request);
}

bool GameElevationProxyCoordinator::requestResume() {
    VYX_DCHECK_CALLED_ON_THREAD(mTickingThread);
    return mHost->requestResume();
}

std::string GameElevationProxyCoordinator::currentStateName() const {
    return mHost->stateName();
}

// Read from the session, so it is None again once idle has cleared it, even though the listeners
// last heard NotRunning.
GameElevationProxyCoordinator::LaunchStatus GameElevationProxyCoordinator::status() const {
    return mHost->status();
}

} // namespace apps
} // namespace vyx
