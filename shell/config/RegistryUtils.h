#pragma once

// The registry reader lives with the framework, whose folder lookups need it as well.
#include "foundation/system/RegistryUtils.h"
