// Cindral: the crash reporter. Started by a crashed program with the path of its hand-over file;
// asks the user whether the report may be sent and uploads it.
#include "account/machineid/MachineHash.h"
#include "crashreporter/CindralMain.h"
#include "online/grpc/CryptoAtExit.h"
#include "online/grpc/GrpcLibraryLog.h"
#include "online/telemetry/MachineHashSource.h"

int main(int argc, char** argv) {
    vyx::services::ipc::leaveCryptoStateToTheExit();
    vyx::services::ipc::routeGrpcLibraryLog();
    // The crash telemetry carries the machine fingerprint of the identity side.
    vyx::services::setMachineHashProvider([] { return vyx::machineid::getMachineHash(); });
    return vyx::apps::app_main(argc, argv);
}
