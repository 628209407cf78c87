#pragma once

// A user-facing flow that a component starts once it is set up.

namespace vyx::foundation::flows {

class IFlow {
public:
    virtual ~IFlow() = default;
    virtual void start() = 0;
};

} // namespace vyx::foundation::flows
