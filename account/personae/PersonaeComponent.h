#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/core/AppComponentBase.h"
#include "online/graphql/GraphQLRequest.h"
#include "online/http/HttpTypes.h"

namespace vyx::components::personae {

// Loads the signed-in user's profile after every sign-in, keeps it in the data store under the
// user id and announces it with PersonaeUpdate (failures with PersonaeError); removes it when the
// sign-in is reset. The profile request of a sign-in that is given up is closed at once. Also looks up the
// commerce country and currency once they are missing.
class PersonaeComponent : public foundation::core::AppComponentBase {
public:
    using GraphQLResponse = services::graphql::GraphQLRequest::GraphQLResponse;

    // What the component reaches outside; tests may replace either.
    struct Services {
        // Blocking user query on a worker of the network queue; `cancel` ends it early.
        std::function<GraphQLResponse(const std::string& accessToken, services::graphql::SendCancel& cancel)>
            queryCurrentUser;
        std::function<int32_t(services::HttpRequest, foundation::WorkQueueHandle, services::ResponseCallback)>
            send;
    };

    static constexpr int64_t kQueryTimeoutSeconds = 90;
    static constexpr int64_t kCommerceTimeoutMs = 30000;

    explicit PersonaeComponent(foundation::WorkQueueHandle networkQueue);
    PersonaeComponent(foundation::WorkQueueHandle networkQueue, Services services);
    ~PersonaeComponent() override;

    void onAttach(foundation::WorkQueueHandle handle) override;

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

} // namespace vyx::components::personae
