// Cindral: the crash reporter. Started by a crashed program with the path of its hand-over file;
// asks the user whether the report may be sent and uploads it.
#include "crashreporter/CindralMain.h"

int main(int argc, char** argv) {
    return vyx::apps::app_main(argc, argv);
}
