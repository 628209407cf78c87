/*
 * Downloads the offer map over HTTP and keeps it in two process-wide indexes, one by partner
 * product id and one by game slug. init() fetches the body and passes it to indexDocument(), which
 * checks each element and adds the usable ones; the lookups then only read. A failed download
 * leaves the indexes as they were, so lookups on a fresh table miss rather than report an error.
 * The three globals have no lock and must change together.
 */
#include "connect/offers/BigStoreIdMapper.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "connect/requests/RequestTelemetry.h"
#include "foundation/logging/Log.h"
#include "online/http/HttpClient.h"
#include "shell/config/ConfigSystem.h"

namespace vyx::apps {

namespace {

// Written at start-up and at detach only, read on "kernel0" in between: never at the same time.
std::unordered_map<std::string, OfferRecord> gByMicrosoftId;
// Both indexes hold full copies of the record, so either key leads to all three names.
std::unordered_map<std::string, OfferRecord> gByGameSlug;
// Order of first insertion into the slug index, so that allOffers follows the document.
std::vector<std::string> gSlugOrder;

// Bounds of what a document may hold: the map lists a store's games, not more.
constexpr size_t kMaxOffers = 100000;

// An absent member is acceptable and reads as "". A member of another type, null included, sets
// `wellFormed` to false; the flag is never set back to true, so one flag can gather the result of
// several calls.
std::string memberText(const nlohmann::json& element, const char* name, bool& wellFormed) {
    const auto it = element.find(name);
    if (it == element.end()) {
        return std::string();
    }
    if (!it->is_string()) {
        wellFormed = false;
        return std::string();
    }
    return it->get<std::string>();
}

} // namespace

void BigStoreIdMapper::init() {
    const std::string body = getOfferDataFromService();
    // An empty body has already been logged or reported by the download, so only a body that
    // arrived and did not index cleanly is an error here.
    if (!body.empty() && !indexDocument(body)) {
        VYX_LOG_ERROR("Offer mapping info is not a valid offer map; unusable entries were left out");
    }
}

std::string BigStoreIdMapper::getOfferDataFromService() {
    services::HttpRequest request;
    if (services::settings::gConfigSystem != nullptr) {
        request.url = services::settings::gConfigSystem->get("portavo.offerMapping.url", "");
    }
    if (request.url.empty()) {
        VYX_LOG_INFO("No offer map address (portavo.offerMapping.url): no product is known");
        return std::string();
    }
    // Sent only after the address check, so every start event is matched by the end event below.
    sendTelemetryStart("connect.getOfferMap", "Start");
    request.headers["Content-Type"] = "application/json";
    request.priority = services::HttpRequest::Normal;
    request.method = services::HttpRequest::Get;
    request.timeoutMs = kDownloadTimeoutMs;
    std::string body;
    int32_t status = 0;
    std::string message = "Failed to get offer mapping info";
    // The callback writes to locals by reference, which relies on sendWait not returning before
    // the callback has finished. Until a reply sets them, status 0 and the failure message stand,
    // and those are what the end event reports.
    services::HttpClient::sendWait(request, [&](services::HttpRequest, services::HttpResponse response) {
        status = response.statusCode;
        if (response.statusCode == 200) {
            body = std::move(response.body);
            message = "Offer mapping info rest call completed successfully";
            VYX_LOG_INFO("Offer mapping info rest call completed successfully");
        } else if (response.errorText.empty()) {
            // Network failures are logged with their reason where they happen.
            VYX_LOG_WARN("Offer map not loaded from {}: status {}", services::redactUrl(request.url),
                         response.statusCode);
        }
    });
    sendTelemetryEnd("connect.getOfferMap", status, message);
    return body;
}

bool BigStoreIdMapper::indexDocument(const std::string& body) {
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw.
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return false;
    }
    const auto offers = document.find("offers");
    // A document without "offers" counts as a valid empty map; "offers" of a type other than array
    // does not.
    if (offers == document.end()) {
        return true;
    }
    if (!offers->is_array()) {
        return false;
    }
    bool wellFormed = true;
    size_t count = 0;
    for (const nlohmann::json& element : *offers) {
        // Element 100001 ends the pass with false, while the 100000 before it stay indexed.
        if (++count > kMaxOffers) {
            return false;
        }
        if (!element.is_object()) {
            wellFormed = false;
            continue;
        }
        // A flag per element lets one bad record be skipped while the rest are still read;
        // `wellFormed` remembers it for the return value.
        bool elementWellFormed = true;
        OfferRecord record;
        record.pallackId = memberText(element, "pallackId", elementWellFormed);
        record.microsoftId = memberText(element, "microsoftId", elementWellFormed);
        record.gameSlug = memberText(element, "gameSlug", elementWellFormed);
        if (!elementWellFormed) {
            wellFormed = false;
            continue;
        }
        // The two indexes take a record independently. If a second record repeats a product id
        // under a new slug, the product id keeps the first record and the new slug is still added.
        // The slug order grows only on a real insertion, so it holds no duplicates.
        gByMicrosoftId.emplace(record.microsoftId, record);
        if (gByGameSlug.emplace(record.gameSlug, record).second) {
            gSlugOrder.push_back(record.gameSlug);
        }
    }
    return wellFormed;
}

OfferRecord BigStoreIdMapper::findByMicrosoftId(const std::string& id) {
    const auto it = gByMicrosoftId.find(id);
    return it != gByMicrosoftId.end() ? it->second : OfferRecord{};
}

OfferRecord BigStoreIdMapper::findByGameSlug(const std::string& slug) {
    const auto it = gByGameSlug.find(slug);
    return it != gByGameSlug.end() ? it->second : OfferRecord{};
}

// Lists one record per slug; a later record with a repeated slug is absent even if its product id
// was indexed. at() cannot throw as long as each slug in the order list is also in the map.
std::vector<OfferRecord> BigStoreIdMapper::allOffers() {
    std::vector<OfferRecord> records;
    records.reserve(gSlugOrder.size());
    for (const std::string& slug : gSlugOrder) {
        records.push_back(gByGameSlug.at(slug));
    }
    return records;
}

// All three are emptied together: slugs left in the order list would make allOffers() throw.
void BigStoreIdMapper::clear() {
    gByMicrosoftId.clear();
    gByGameSlug.clear();
    gSlugOrder.clear();
}

} // namespace vyx::apps
