/*
 * Turns sign-in messages into a stored user profile. A finished sign-in leads to a blocking query
 * on the network queue, whose answer is posted back to the component's own queue, parsed, put in
 * the data store and announced. Two tables carry the state between these steps: one maps a user id
 * to its stored object, the other maps a sign-in attempt to its running query. A cancel message
 * marks the attempt, and the completion step then drops its answer. The commerce lookup runs
 * beside the query and writes its result to the configuration.
 */
#include "account/personae/PersonaeComponent.h"

#include <chrono>
#include <unordered_map>

#include "account/auth/LogRedaction.h"
#include "account/model/AuthMessages.h"
#include "account/model/AuthModels.h"
#include "account/model/PersonaModels.h"
#include "account/personae/PersonaAnswer.h"
#include "foundation/datastore/DataStore.h"
#include "foundation/logging/Log.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::components::personae {

using domain::messages::auth::AccountAuthUpdate;
using domain::messages::auth::AccountSignInCancel;
using domain::messages::personae::PersonaeError;
using domain::messages::personae::PersonaeErrorCode;
using domain::messages::personae::PersonaeUpdate;
using domain::messages::personae::PersonaeUpdateKind;
using domain::model::auth::AuthInfo;
using domain::model::personae::PersonaInfo;

namespace {

// Upper bound handed to bodyForLog wherever a response body goes into an error message.
constexpr size_t kLoggedBodyLimit = 2048;

// Blocks its caller until the answer arrives, the 90-second timeout passes or the request is
// cancelled, so it must run on a network worker and not on the component's queue.
PersonaeComponent::GraphQLResponse defaultQuery(const std::string& accessToken,
                                                services::graphql::SendCancel& cancel) {
    services::graphql::GraphQLRequest request("query", currentUserDocument());
    request.setHeader("Authorization", "Bearer " + accessToken);
    return request.send(std::chrono::seconds(PersonaeComponent::kQueryTimeoutSeconds), &cancel);
}

} // namespace

// Must be owned by a shared_ptr, because fetchPersonaInfo calls weak_from_this. Jobs and
// subscriptions hold only weak references and do nothing once the component has let go of its
// Impl.
class PersonaeComponent::Impl : public std::enable_shared_from_this<PersonaeComponent::Impl> {
public:
    // What is needed to withdraw a stored profile: removalHandle is given to the store's remove,
    // storeKey is what update messages carry.
    struct Entry {
        int64_t storeKey = -1;
        uint64_t removalHandle = 0;
    };

    Impl(PersonaeComponent& owner, foundation::WorkQueueHandle networkQueue, Services services)
        : owner(owner), networkQueue(networkQueue), services(std::move(services)) {
        // Either function may be left empty by the caller and gets its default here. The parameter
        // has the member's name and is already moved from, so the member has to be reached through
        // this.
        if (!this->services.queryCurrentUser) {
            this->services.queryCurrentUser = &defaultQuery;
        }
        if (!this->services.send) {
            this->services.send = &services::HttpClient::send;
        }
    }

    PersonaeComponent& owner;
    foundation::WorkQueueHandle networkQueue;
    Services services;
    // Keyed by the user id (pd) of the parsed profile, so a repeated sign-in of the same user
    // finds its earlier object.
    std::unordered_map<std::string, Entry> entries;
    struct Fetch {
        bool givenUp = false;
        // Shared with the network job, so the cancel object stays valid for whichever side lets go
        // of it last.
        std::shared_ptr<services::graphql::SendCancel> cancel;
    };
    // The sign-in attempts whose profile is being fetched.
    std::unordered_map<uint64_t, Fetch> fetching;

    template <typename T>
    void publish(T payload) {
        (void)owner.outbox().post(foundation::messaging::makeMessage(std::move(payload)));
    }

    // The message carries only a store key; the sign-in data itself is read from the data store.
    // If the store or the object is gone, the message has no effect.
    void onAccountAuthUpdate(const AccountAuthUpdate& update) {
        auto* store = foundation::gDataStore;
        if (store == nullptr) {
            return;
        }
        const auto info = store->get<AuthInfo>(update.authInfoKey);
        if (!info) {
            return;
        }
        switch (static_cast<domain::messages::auth::AuthUpdateStatus>(update.status)) {
        case domain::messages::auth::AuthUpdateStatus::SignInOver:
            // A sign-in that ended without a logged-in user starts no query and publishes nothing.
            if (info->loggedIn) {
                fetchPersonaInfo(info->accessToken, update.attempt);
            }
            break;
        case domain::messages::auth::AuthUpdateStatus::Reset:
            if (!entries.empty()) {
                const auto first = entries.begin();
                // Copied because erasing the map element would end the life of a reference to it,
                // while storeKey is still needed for the Removed message.
                const Entry entry = first->second;
                store->remove(entry.removalHandle);
                entries.erase(first);
                publish(PersonaeUpdate{static_cast<int32_t>(PersonaeUpdateKind::Removed),
                                       static_cast<uint64_t>(entry.storeKey)});
            }
            break;
        default:
            break;
        }
    }

    // Runs on the component's queue and returns without waiting. A missing token ends it before
    // both the profile query and the commerce lookup; the error message carries the attempt so
    // that the requester can match it.
    void fetchPersonaInfo(const std::string& accessToken, uint64_t attempt) {
        if (accessToken.empty()) {
            VYX_LOG_ERROR("Unabled to populate user info with no access token");
            publish(PersonaeError{static_cast<int32_t>(PersonaeErrorCode::NoAccessToken), attempt});
            return;
        }
        auto cancel = std::make_shared<services::graphql::SendCancel>();
        // Attempt 0 stands for no numbered attempt. It is not entered in the table, so its query
        // cannot be cancelled and its answer is handled without a lookup.
        if (attempt != 0) {
            fetching[attempt] = Fetch{false, cancel};
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        const foundation::WorkQueueHandle home = owner.workQueue();
        // The function is copied, like the queue handle above, so that the worker thread never
        // touches this object; the weak pointer is locked only back on the home queue.
        auto query = services.queryCurrentUser;
        (void)networkQueue.post([weak, home, query, accessToken, attempt, cancel]() {
            GraphQLResponse response = query(accessToken, *cancel);
            // The component's queue may have gone away during the long query; the answer is then
            // dropped.
            if (!home.isValid()) {
                return;
            }
            (void)home.post([weak, response = std::move(response), attempt]() {
                auto self = weak.lock();
                if (self && self->owner.workQueue().isValid()) {
                    self->onFetchPersonaInfoComplete(response, attempt);
                }
            });
        });

        const auto* config = services::settings::gConfigSystem;
        // One missing value is enough to ask again, and the answer then writes both. With a
        // country set but no currency, for example, the stored country is replaced too.
        if (config != nullptr &&
            (!config->contains("user.commerceCurrency") || !config->contains("user.commerceCountry"))) {
            services::HttpRequest request;
            request.url = fmt::format("{}/ipToCountryCurrency", config->get("Ecommerce.url", ""));
            request.headers["Accept"] = "application/json";
            request.method = services::HttpRequest::Get;
            request.timeoutMs = kCommerceTimeoutMs;
            services.send(std::move(request), home,
                          [weak](services::HttpRequest sent, services::HttpResponse response) {
                              if (auto self = weak.lock()) {
                                  self->getCountryCurrencyCallback(sent, response);
                              }
                          });
        }
    }

    // An unknown attempt or a second cancel has no effect. The entry stays in the table after
    // cancelling, because onFetchPersonaInfoComplete needs the givenUp mark to tell a dropped
    // answer from a failed query; it erases the entry itself.
    void onSignInCancel(uint64_t attempt) {
        const auto it = fetching.find(attempt);
        if (it != fetching.end() && !it->second.givenUp) {
            // Its network worker and connection are free for others at once.
            VYX_LOG_INFO("Profile request of a sign-in that was given up closed");
            it->second.givenUp = true;
            it->second.cancel->cancel();
        }
    }

    // Back on the component's queue. The attempt's entry is erased first, whatever the outcome, so
    // that no finished query stays listed. The givenUp test has to precede the status test, or a
    // cancelled request could be announced as QueryFailed.
    void onFetchPersonaInfoComplete(const GraphQLResponse& response, uint64_t attempt) {
        if (const auto it = fetching.find(attempt); it != fetching.end()) {
            const bool givenUp = it->second.givenUp;
            fetching.erase(it);
            if (givenUp) {
                // Nothing of a sign-in nobody waits for is stored or announced.
                VYX_LOG_DEBUG("Profile of a sign-in that was given up dropped");
                return;
            }
        }
        if (response.statusCode != 200) {
            VYX_LOG_ERROR("User query failed with %d. Response = %s", response.statusCode,
                          auth::bodyForLog(response.body, kLoggedBodyLimit));
            publish(PersonaeError{static_cast<int32_t>(PersonaeErrorCode::QueryFailed), attempt});
            return;
        }
        // The answer is read whole before anything stored changes: a bad answer keeps the profile
        // that is there.
        auto info = std::make_shared<PersonaInfo>();
        if (!parsePersonaAnswer(response.body, *info)) {
            VYX_LOG_ERROR("Could not understand personae ZEL data [{}]",
                          auth::bodyForLog(response.body, kLoggedBodyLimit));
            publish(PersonaeError{static_cast<int32_t>(PersonaeErrorCode::AnswerNotUnderstood), attempt});
            return;
        }
        VYX_LOG_DEBUG("persona ZEL query succeeded");
        auto* store = foundation::gDataStore;
        if (store == nullptr) {
            return;
        }
        bool updated = false;
        // A profile already stored for this user is withdrawn before the new one is added, and the
        // message kind changes from Added to Updated. Profiles of other user ids are left alone.
        if (const auto it = entries.find(info->pd); it != entries.end()) {
            store->remove(it->second.removalHandle);
            entries.erase(it);
            updated = true;
        }
        uint64_t key = ~0ull;
        uint64_t handle = 0;
        // Taken before info is moved into the store, since the id is still needed afterwards as
        // the table key.
        const std::string pd = info->pd;
        store->add(std::shared_ptr<const void>(std::move(info)), PersonaInfo::kTypeName, pd, key, handle);
        // Records the key and handle as they stand after add, so that a later Reset or repeated
        // sign-in can remove exactly this object.
        entries[pd] = Entry{static_cast<int64_t>(key), handle};
        publish(PersonaeUpdate{
            static_cast<int32_t>(updated ? PersonaeUpdateKind::Updated : PersonaeUpdateKind::Added), key,
            attempt});
        VYX_LOG_DEBUG("persona update message sent");
    }

    // Runs on the component's queue, which was passed to send. A body that is not JSON leaves both
    // settings as they were; a member absent from valid JSON is written as an empty string.
    void getCountryCurrencyCallback(const services::HttpRequest&, const services::HttpResponse& response) {
        std::string country;
        std::string currency;
        if (!parseCountryCurrency(response.body, country, currency)) {
            VYX_LOG_ERROR("Unexpected response received from commerce lookup.  Expected JSON, received: %s",
                          auth::bodyForLog(response.body, kLoggedBodyLimit));
            return;
        }
        if (auto* config = services::settings::gConfigSystem) {
            config->set("user.commerceCountry", country, services::settings::ConfigScope::Application);
            config->set("user.commerceCurrency", currency, services::settings::ConfigScope::Application);
        }
    }
};

// An empty Services makes Impl choose the real query and HttpClient::send.
PersonaeComponent::PersonaeComponent(foundation::WorkQueueHandle networkQueue)
    : PersonaeComponent(networkQueue, Services{}) {}

PersonaeComponent::PersonaeComponent(foundation::WorkQueueHandle networkQueue, Services services)
    : AppComponentBase("PersonaeComponent", 32, 32),
      mImpl(std::make_shared<Impl>(*this, networkQueue, std::move(services))) {}

PersonaeComponent::~PersonaeComponent() = default;

// The subscriptions capture a weak pointer, so they do not prolong the life of Impl; a successful
// lock keeps it alive for the length of the handler.
void PersonaeComponent::onAttach(foundation::WorkQueueHandle) {
    std::weak_ptr<Impl> weak = mImpl;
    inbox().subscribeTo<AccountAuthUpdate>([weak](const AccountAuthUpdate& update) {
        if (auto self = weak.lock()) {
            self->onAccountAuthUpdate(update);
        }
    });
    inbox().subscribeTo<AccountSignInCancel>([weak](const AccountSignInCancel& cancel) {
        if (auto self = weak.lock()) {
            self->onSignInCancel(cancel.attempt);
        }
    });
}

} // namespace vyx::components::personae
