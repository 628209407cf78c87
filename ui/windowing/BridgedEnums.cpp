// The enumerations' meta-objects are generated from the header beside this file.
#include "ui/windowing/BridgedEnums.h"
