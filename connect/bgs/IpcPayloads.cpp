/*
 * Translates between packed protobuf payloads and the plain structs the rest of the program uses.
 * A payload's type URL is looked up in one of two tables, one for stream messages and one for
 * responses, and the kind found there selects the branch of decode that parses the bytes and fills
 * the result. Keeping the tables apart means that a response type arriving on a stream counts as
 * unrecognised, and the reverse. The tables are the only lasting state and do not change once
 * built.
 */
#include "connect/bgs/IpcPayloads.h"

#include <unordered_map>

#include "messages.pb.h"

namespace vyx::services::ipc {

namespace {

namespace content = domain::messages::content;
namespace download = domain::messages::download;

// The prefix the protocol library packs under by default.
constexpr const char* kTypeUrlPrefix = "type.googleapis.com/";

using Table = std::unordered_map<std::string, PayloadKind>;

// Built on the first call and constant afterwards. The language guarantees that this
// initialisation happens once even if several threads arrive together, so lookups need no lock.
const Table& streamTable() {
    static const Table table = {
        {typeUrlOf<DownloadProgressNotif>(), PayloadKind::DownloadProgressNotif},
        {typeUrlOf<DownloadSizeNotif>(), PayloadKind::DownloadSizeNotif},
        {typeUrlOf<InstallErrorOccurredNotif>(), PayloadKind::InstallErrorOccurredNotif},
        {typeUrlOf<InstallUpdatedNotif>(), PayloadKind::InstallUpdatedNotif},
    };
    return table;
}

// A response type missing here is reported as Unrecognised even if decode has a branch for it, so
// a new answer needs an entry here as well as a case there.
const Table& responseTable() {
    static const Table table = {
        {typeUrlOf<InstallContentResp>(), PayloadKind::InstallContentResp},
        {typeUrlOf<InstallStatusInfoResp>(), PayloadKind::InstallStatusInfoResp},
        {typeUrlOf<InstallGameResp>(), PayloadKind::InstallGameResp},
        {typeUrlOf<LaunchGameResp>(), PayloadKind::LaunchGameResp},
        {typeUrlOf<LaunchClientResp>(), PayloadKind::LaunchClientResp},
    };
    return table;
}

// Matches the whole URL exactly, prefix included. A miss, such as an empty URL, gives Unknown,
// which decode turns into Unrecognised without touching the bytes.
PayloadKind lookUp(const Table& table, const std::string& typeUrl) {
    const auto it = table.find(typeUrl);
    return it != table.end() ? it->second : PayloadKind::Unknown;
}

// The value of a payload whose type URL was recognised; false when the bytes do not parse.
template <typename Message>
bool parse(const google::protobuf::Any& payload, Message& message) {
    return message.ParseFromString(payload.value());
}

// Shared by the update notification and the full-status answer, so both yield entries of the same
// form. The two phase fields keep their low 16 bits.
content::InstallInfo toInstallInfo(const ContentInstallInfo& info) {
    content::InstallInfo out;
    out.offerId = info.offerid();
    out.slug = info.slug();
    out.targetPhases = static_cast<uint16_t>(info.targetphases());
    // An absent detailed state reads as zeros.
    out.installStatus = info.detailedstate().installstatus();
    out.previousInstallStatus = info.detailedstate().previousinstallstatus();
    out.installPhase = static_cast<uint16_t>(info.detailedstate().installphase());
    return out;
}

// The limit is inclusive: 10000 entries pass and 10001 make the payload Malformed. It runs after
// parsing but before anything is reserved or copied into the plain structs.
template <typename Repeated>
bool withinBounds(const Repeated& entries) {
    return static_cast<size_t>(entries.size()) <= kMaxPayloadEntries;
}

// Sets out.kind even when it then fails, so a caller can tell which kind was malformed. The value
// is assigned only after the whole message has been converted, so a failure never leaves a
// half-filled one.
DecodeResult decode(PayloadKind kind, const google::protobuf::Any& payload, DecodedPayload& out) {
    out.kind = kind;
    // Clears what an earlier decode into the same object left, so a failed or data-free payload
    // cannot show an old value.
    out.value = std::monostate{};
    switch (kind) {
    case PayloadKind::Unknown:
        return DecodeResult::Unrecognised;
    case PayloadKind::DownloadProgressNotif: {
        DownloadProgressNotif message;
        if (!parse(payload, message)) {
            return DecodeResult::Malformed;
        }
        download::DownloadProgressUpdate update;
        update.offerId = message.offerid();
        update.slug = message.slug();
        update.bytesDownloaded = message.bytesdownloaded();
        update.bytesTotal = message.bytestotal();
        update.bandwidthKbPerSecond = message.bandwidthkbpersecond();
        update.timeRemainingSeconds = message.timeremainingseconds();
        out.value = std::move(update);
        return DecodeResult::Decoded;
    }
    case PayloadKind::DownloadSizeNotif: {
        DownloadSizeNotif message;
        // The parse must come first, because the count means something only once the bytes have
        // been read.
        if (!parse(payload, message) || !withinBounds(message.downloadsize())) {
            return DecodeResult::Malformed;
        }
        download::DownloadSize sizes;
        sizes.entries.reserve(static_cast<size_t>(message.downloadsize_size()));
        for (const auto& entry : message.downloadsize()) {
            sizes.entries.push_back({entry.offerid(), entry.slug(), entry.bytestotal()});
        }
        out.value = std::move(sizes);
        return DecodeResult::Decoded;
    }
    case PayloadKind::InstallErrorOccurredNotif: {
        InstallErrorOccurredNotif message;
        if (!parse(payload, message)) {
            return DecodeResult::Malformed;
        }
        out.value = content::InstallErrorOccurred{message.offerid(), message.slug(), message.errorcategory(),
                                                  message.errorcode()};
        return DecodeResult::Decoded;
    }
    case PayloadKind::InstallUpdatedNotif: {
        InstallUpdatedNotif message;
        // Each list is held to the limit separately: 10000 ids together with 10000 infos still
        // pass.
        if (!parse(payload, message) || !withinBounds(message.offerids()) ||
            !withinBounds(message.installinfos())) {
            return DecodeResult::Malformed;
        }
        content::InstallUpdated update;
        update.offerIds.assign(message.offerids().begin(), message.offerids().end());
        update.installInfos.reserve(static_cast<size_t>(message.installinfos_size()));
        for (const ContentInstallInfo& info : message.installinfos()) {
            update.installInfos.push_back(toInstallInfo(info));
        }
        out.value = std::move(update);
        return DecodeResult::Decoded;
    }
    case PayloadKind::InstallStatusInfoResp: {
        InstallStatusInfoResp message;
        if (!parse(payload, message) || !withinBounds(message.installinfos())) {
            return DecodeResult::Malformed;
        }
        content::InstallStatus status;
        status.installInfos.reserve(static_cast<size_t>(message.installinfos_size()));
        for (const ContentInstallInfo& info : message.installinfos()) {
            status.installInfos.push_back(toInstallInfo(info));
        }
        out.value = std::move(status);
        return DecodeResult::Decoded;
    }
    case PayloadKind::InstallContentResp:
    case PayloadKind::InstallGameResp:
    case PayloadKind::LaunchGameResp:
    case PayloadKind::LaunchClientResp:
        // Nothing of these is read; only the request id of the answered call matters.
        return DecodeResult::Decoded;
    }
    // Every enumerator returns inside the switch, so this is reached only by a number cast to
    // PayloadKind that names none of them.
    return DecodeResult::Unrecognised;
}

} // namespace

// For a message whose full name is pkg.Sample this gives type.googleapis.com/pkg.Sample, the same
// URL PackFrom writes, which is why table keys match payloads packed the standard way.
std::string typeUrlOf(const google::protobuf::Descriptor* descriptor) {
    return std::string(kTypeUrlPrefix) + descriptor->full_name();
}

// Replaces both the type URL and the bytes that the envelope held before.
void packPayload(const google::protobuf::Message& message, google::protobuf::Any& into) {
    into.PackFrom(message);
}

DecodeResult decodeStreamPayload(const google::protobuf::Any& payload, DecodedPayload& out) {
    return decode(lookUp(streamTable(), payload.type_url()), payload, out);
}

DecodeResult decodeResponsePayload(const google::protobuf::Any& payload, DecodedPayload& out) {
    return decode(lookUp(responseTable(), payload.type_url()), payload, out);
}

} // namespace vyx::services::ipc
