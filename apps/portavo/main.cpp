// Portavo: the connect bridge. Serves the content-control service to the partner store on this
// machine; everything happens in the connect component that app_main wires.
#include "connect/app/PortavoMain.h"

int main(int argc, char** argv) {
    return vyx::apps::app_main(argc, argv);
}
