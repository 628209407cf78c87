#include "online/grpc/GrpcLibraryLog.h"

#include <array>
#include <cstring>
#include <mutex>

#include <grpc/support/log.h>

#include "base/thread/ThreadAnnotations.h"
#include "foundation/logging/Log.h"
#include "foundation/logging/LogFormatter.h"
#include "online/grpc/WarningPeriod.h"

namespace vyx::services::ipc {

namespace {

// One period per place the library writes from (its source file and line), so that a flood of one
// kind of line never hides the first of another.
class LinePeriods {
public:
    // Whether the line of this place is logged now, with how many were held back since the last.
    bool due(const char* file, int line, size_t& heldBack) VEY_EXCLUDES(mMutex) {
        Vey::Thread::LockGuard lock(mMutex);
        for (size_t i = 0; i < mUsed; ++i) {
            if (mPlaces[i].line == line && std::strcmp(mPlaces[i].file, file) == 0) {
                return mPlaces[i].period.due(heldBack);
            }
        }
        if (mUsed < mPlaces.size()) {
            // The library's file names are string literals: kept for the life of the process.
            mPlaces[mUsed].file = file;
            mPlaces[mUsed].line = line;
            return mPlaces[mUsed++].period.due(heldBack);
        }
        return mOthers.due(heldBack);
    }

private:
    struct Place {
        const char* file = "";
        int line = 0;
        WarningPeriod period;
    };
    Vey::Thread::StdMutex mMutex;
    std::array<Place, kMaxGrpcLinePlaces> mPlaces VEY_GUARDED_BY(mMutex);
    size_t mUsed VEY_GUARDED_BY(mMutex) = 0;
    WarningPeriod mOthers VEY_GUARDED_BY(mMutex);
};

LinePeriods& periods() {
    static LinePeriods* kept =
        new LinePeriods(); // never destroyed: the library may log while the process exits
    return *kept;
}

// "src/core/tsi/ssl_transport_security.cc" -> "ssl_transport_security.cc"
std::string_view baseName(const char* file) {
    const std::string_view path(file);
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void fromLibrary(gpr_log_func_args* args) {
    if (args == nullptr) {
        return;
    }
    logGrpcLibraryLine(args->file, args->line, static_cast<int>(args->severity),
                       args->message != nullptr ? std::string_view(args->message) : std::string_view());
}

} // namespace

void logGrpcLibraryLine(const char* file, int line, int severity, std::string_view message) {
    const char* place = file != nullptr ? file : "";
    size_t heldBack = 0;
    if (!periods().due(place, line, heldBack)) {
        return;
    }
    // The place is ours to trust only as far as the library's own names go: cut and escaped as well.
    const std::string where = boundedLogText(baseName(place), 64) + ":" + std::to_string(line);
    const std::string text = boundedLogText(message, kMaxGrpcLineBytes);
    const ILogger::Severity ours = severity == GPR_LOG_SEVERITY_ERROR  ? ILogger::Error
                                   : severity == GPR_LOG_SEVERITY_INFO ? ILogger::Info
                                                                       : ILogger::Debug;
    VYX_LOG(ours, "gRPC %s: %s (and %zu more since the last report)", where.c_str(), text.c_str(), heldBack);
}

void routeGrpcLibraryLog() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        // Before the library reads GRPC_VERBOSITY on its first use: errors only, whatever the
        // environment asks.
        gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
        gpr_set_log_function(&fromLibrary);
    });
}

} // namespace vyx::services::ipc
