#pragma once

#include <functional>
#include <memory>

#include "shell/app/OnlineServices.h"

namespace appmain {

// Records every call through `trace`; sends nothing.
std::unique_ptr<vyx::apps::IOnlineServices>
makeFakeOnlineServices(std::function<void(const std::string&)> trace);

} // namespace appmain
