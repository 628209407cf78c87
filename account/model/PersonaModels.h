#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/messaging/MessageTypeIds.h"

namespace vyx::domain::model::personae {

enum SubscriptionLevel : int32_t { LevelUnknown = 0, LevelNone = 1, LevelStandard = 2, LevelPremium = 3 };
enum SubscriptionStatus : int32_t { StatusUnknown = 0, StatusInactive = 1, StatusActive = 2 };

struct Persona {
    std::string psd;
    uint64_t psdNumber = 0;
    std::string displayName;
    std::string name;
    std::string namespaceName;
    std::string showPersona;
};

// The signed-in user's profile, kept in the data store under the user id.
struct PersonaInfo {
    // The store's type name keeps the older namespace spelling.
    static constexpr const char* kTypeName = "vyx::domain::model::persona::PersonaInfo";

    std::string pd;
    uint64_t pdNumber = 0;
    std::vector<Persona> personas;
    int32_t subscriptionLevel = LevelNone;
    int32_t subscriptionStatus = StatusUnknown;
    int64_t subscriptionEnd = 0; // 100-ns units since 1970
    bool subscriptionNotRegular = false;
    std::string requestCountry;
    std::string country;
    std::string spareText;
    bool isUnderage = false;
    int32_t spareNumber = -1;
};

} // namespace vyx::domain::model::personae

namespace vyx::domain::messages::personae {

enum class PersonaeUpdateKind : int32_t { Added = 1, Removed = 2, Updated = 3 };

struct PersonaeUpdate {
    static constexpr uint64_t kTypeId = kPersonaeUpdateTypeId;
    int32_t kind = 0;
    uint64_t storeKey = ~0ull;
    uint64_t attempt = 0; // that of the AccountAuthUpdate the profile was loaded for
};

enum class PersonaeErrorCode : int32_t { NoAccessToken = 0, QueryFailed = 1, AnswerNotUnderstood = 2 };

struct PersonaeError {
    static constexpr uint64_t kTypeId = kPersonaeErrorTypeId;
    int32_t code = 0;
    uint64_t attempt = 0;
};

} // namespace vyx::domain::messages::personae
