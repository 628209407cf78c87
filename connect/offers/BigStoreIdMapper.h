#pragma once

#include <string>
#include <vector>

namespace vyx::apps {

// One game under its three names.
struct OfferRecord {
    std::string pallackId;   // the makers' offer id
    std::string microsoftId; // the partner store's product id
    std::string gameSlug;    // the key the background service reports it under

    bool operator==(const OfferRecord&) const = default;
};

// The process-wide table joining partner product ids, offer ids and game slugs, downloaded once at
// start-up from "portavo.offerMapping.url". Static members only; lookups that miss give three
// empty strings.
class BigStoreIdMapper {
public:
    BigStoreIdMapper() = delete;

    // The download's time-out: start-up waits for the offer map no longer than this.
    static constexpr int64_t kDownloadTimeoutMs = 10000;

    // Downloads the map and indexes it.
    static void init();
    // The body of a 200 answer, or "" when the download failed.
    static std::string getOfferDataFromService();
    // Adds the records of an offer-map document to both indexes (the first record of a key wins).
    // A document that is not valid JSON, not an object, or whose members have other types adds
    // what is well-formed and returns false.
    static bool indexDocument(const std::string& body);

    static OfferRecord findByMicrosoftId(const std::string& id);
    static OfferRecord findByGameSlug(const std::string& slug);
    static std::vector<OfferRecord> allOffers();
    static void clear();
};

} // namespace vyx::apps
