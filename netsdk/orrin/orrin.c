/* Orrin: UPnP port mapping over SSDP and SOAP, driven step by step by OrrinUpdate. */
#include "netsdk/orrin/orrin.h"

#include <stdarg.h>

#include "netsdk/halden/halden.h"
#include "netsdk/http/tallis.h"
#include "netsdk/orrin/orrinpriv.h"
#include "netsdk/platform/netlib.h"
#include "netsdk/socket/socket.h"
#include "netsdk/xml/xml.h"

#define ORRIN_ACTION (64)
/* Counts the closing NUL, so a SOAP request has at most 2047 characters. OrrinSoapAppend flags
   anything longer and OrrinSoapSend then refuses it. */
#define ORRIN_SOAP_BODY (2048)
#define ORRIN_RECV_BUFFER (16384)
#define ORRIN_HTTP_BUFFER (1024)
/* In NetLibTick units. OrrinDiscover compares it with an unsigned tick difference, and 'disc'
   backdates lastDiscovery by the same amount to make the first search due at once. */
#define ORRIN_DISCOVERY_INTERVAL (15000)
/* A gateway that keeps refusing AddPortMapping gets at most this many changed requests. */
#define ORRIN_ADD_RETRIES (4)
/* Nesting of embedded devices searched, and siblings looked at per level. */
#define ORRIN_DEVICE_DEPTH (8)
#define ORRIN_DEVICE_SIBLINGS (64)
/* Bounds the walk over the service list separately from ORRIN_SERVICES. Skipped services do not
   raise serviceCount, so without this a long list of unusable entries would be walked to its end. */
#define ORRIN_SERVICE_ROWS (64)

#define ORRIN_MAPPING_DESCRIPTION "Vey NetSDK UDP"
#define ORRIN_SOAP_ENCODING "http://schemas.xmlsoap.org/soap/encoding/"
#define ORRIN_SOAP_ENVELOPE "http://schemas.xmlsoap.org/soap/envelope/"

/* The text alone goes out: a NUL behind the blank line would be outside the message. */
static const char kOrrinSearch[] = "M-SEARCH * HTTP/1.1\r\n"
                                   "Host:239.255.255.250:1900\r\n"
                                   "ST:urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
                                   "Man:\"ssdp:discover\"\r\n"
                                   "MX:3\r\n"
                                   "\r\n";

/* Results of one look at an HTTP answer. */
typedef enum OrrinRecvE {
    ORRIN_RECV_FAILED = -2,
    ORRIN_RECV_EMPTY = -1,
    /* The one result that leaves the command running. The other three come after OrrinEndCommand,
       so the caller may start a new request straight away. */
    ORRIN_RECV_WAIT = 0,
    ORRIN_RECV_BODY = 1
} OrrinRecvE;

/* State of the single shared instance. The public calls enter crit and work through the Locked
   functions. At most one command is active at a time, so recv, soapBody and action are shared by
   all commands and hold the texts of the latest one. */
struct OrrinRefT {
    int32_t refCount;
    uint32_t memGroup;
    void* memGroupData;

    SocketRefT* socket;
    TallisRefT* http;
    uint32_t localAddress;

    /* Tick of the last search sent. It is compared by subtraction, so a wrap of the tick counter
       does no harm. */
    uint32_t lastDiscovery;
    uint32_t ssdpAddress;
    int32_t ssdpPort;

    int32_t status;
    int32_t deviceFound;
    char descUrl[ORRIN_DESC_URL];
    /* urlBase is first filled from the SSDP answer and may then be replaced by the description's
       own URLBase. The service URLs are built from whichever of the two is there last. */
    OrrinDeviceT device;
    /* Service addressed by the SOAP requests. The external address query moves it on when a
       service gives no address, and the mapping requests that follow use the service it stopped
       at. */
    int32_t serviceIndex;

    uint32_t externalAddress;

    uint32_t mapClient;
    int32_t mapPort;
    int32_t mapEnabled;
    char mapDescription[ORRIN_MAPPING_DESC];
    /* Set by a mapping query that finds an entry. It makes the next 'aprt' delete the old mapping
       before adding the new one. */
    int32_t mappingExists;

    /* 0 and -1 both mean no particular host and go out as an empty NewRemoteHost. */
    int32_t remoteHost;
    int32_t externalPort;
    int32_t internalPort;
    int32_t leaseDuration;
    int32_t enabled;

    /* IDLE lets the next macro row or control command start. Discovery has a command but no HTTP
       request, which is why requestInFlight is kept as well. */
    OrrinCommandE command;
    int32_t requestInFlight;
    char action[ORRIN_ACTION];
    char soapBody[ORRIN_SOAP_BODY];
    int32_t soapLength;
    /* Bytes of soapBody the HTTP client has taken so far. While it is below soapLength,
       OrrinHttpRecv keeps handing over the rest. */
    int32_t soapSent;
    /* Set by the first append that does not fit and cleared by OrrinSoapBegin, so the build steps
       need no checks of their own and OrrinSoapSend tests it once. */
    int32_t soapOverflow;

    int32_t lastHttpError;
    int32_t lastUpnpError;

    /* Points at the running table without copying it. A table given by the caller must stay valid
       and unchanged until the macro ends, and must close with a row whose selector is 0. */
    const OrrinMacroRowT* macro;
    /* Row last started. It is -1 for a moment when an 'aprt' in row 0 has stepped back to run its
       delete first. */
    int32_t macroIndex;
    int32_t addRetries;
    /* Set while the delete in front of an add is under way. It keeps 'aprt' from asking for a
       second delete if the first one failed and mappingExists is still set. */
    uint8_t deleteFirst;

    char recv[ORRIN_RECV_BUFFER];
    uint8_t debugLevel;
    NetLibCritT crit;
};

static OrrinRefT* gOrrin;

/* Rows run in order, each after the one before has gone idle. The order matters: 'desc' needs the
   URL found by 'disc', and 'gadr' needs the services read by 'desc'. */
static const OrrinMacroRowT kOrrinMacroDiscover[] = {
    {'disc', 0, 0, NULL}, {'desc', 0, 0, NULL}, {'gadr', 0, 0, NULL}, {0, 0, 0, NULL}};
/* The query comes first so that mappingExists is known when 'aprt' decides whether to delete. It
   expects discovery and description to have been done already, since both rows are refused without
   a device and its services. */
static const OrrinMacroRowT kOrrinMacroAddPort[] = {
    {'gprt', 0, 0, NULL}, {'aprt', 0, 0, NULL}, {0, 0, 0, NULL}};
static const OrrinMacroRowT kOrrinMacroUpnp[] = {{'disc', 0, 0, NULL}, {'desc', 0, 0, NULL},
                                                 {'gadr', 0, 0, NULL}, {'gprt', 0, 0, NULL},
                                                 {'aprt', 0, 0, NULL}, {0, 0, 0, NULL}};
static const OrrinMacroRowT kOrrinMacroTest[] = {
    {'disc', 0, 0, NULL},    {'desc', 0, 0, NULL}, {'sdsc', 0, 0, NULL}, {'gadr', 0, 0, NULL},
    {'gprt', 0, 0, NULL},    {'aprt', 0, 0, NULL}, {'dprt', 0, 0, NULL}, {'host', 0, 0, NULL},
    {'aprt', 0, 0, NULL},    {'gprt', 0, 0, NULL}, {'dprt', 0, 0, NULL}, {'host', -1, 0, NULL},
    {'extp', 0, 0, NULL},    {'aprt', 0, 0, NULL}, {'gprt', 0, 0, NULL}, {'dprt', 0, 0, NULL},
    {'extp', 3000, 0, NULL}, {'aprt', 0, 0, NULL}, {'gprt', 0, 0, NULL}, {'dprt', 0, 0, NULL},
    {0, 0, 0, NULL}};
/* 'aprt' outside a macro while a mapping exists: the delete, then the add. */
static const OrrinMacroRowT kOrrinMacroReplace[] = {
    {'dprt', 0, 0, NULL}, {'aprt', 0, 0, NULL}, {0, 0, 0, NULL}};

/* Indexed directly by the OrrinCommandE value in OrrinStatus, so the entries must keep the order
   of that enum and a new command needs a name here. */
static const int32_t kOrrinCommandNames[] = {'idle', 'disc', 'desc', 'sdsc', 'gvar',
                                             'gadr', 'gprt', 'dprt', 'aprt'};

/* ---- parsers of gateway input ---- */

int32_t OrrinSsdpParse(const char* data, int32_t length, char* url, int32_t urlSize, char* base,
                       int32_t baseSize) {
    /* A NUL-terminated copy, because the string searches below need an end and a datagram has
       none. */
    char text[ORRIN_DATAGRAM_MAX + 1];
    if (data == NULL || url == NULL || base == NULL || urlSize < 2 || baseSize < 2 || length < 4) {
        return 0;
    }
    /* A longer answer is cut rather than refused. A Location header beyond the cut is then not
       found. */
    if (length > ORRIN_DATAGRAM_MAX) {
        length = ORRIN_DATAGRAM_MAX;
    }
    NetLibMemCopy(text, data, length);
    text[length] = '\0';
    /* Answers start with the HTTP status line, while requests and announcements start with a
       method. The device check drops answers from other kinds of UPnP device. */
    if (NetLibStrnicmp(text, "HTTP", 4) != 0 ||
        NetLibStristr(text, "urn:schemas-upnp-org:device:wanconnectiondevice") == NULL) {
        return 0;
    }
    /* The leading newline ties the match to the start of a header line, so the word inside another
       header's value does not count. The 10 added below are the newline, the eight letters and the
       colon. */
    const char* location = NetLibStristr(text, "\nLocation:");
    if (location == NULL) {
        return 0;
    }
    location += 10;
    while (*location == ' ' || *location == '\t') {
        location++;
    }
    int32_t urlLength = 0;
    while (location[urlLength] != '\0' && location[urlLength] != '\r' && location[urlLength] != '\n') {
        urlLength++;
    }
    /* a cut URL would name another place: such an answer is not taken */
    if (urlLength == 0 || urlLength > urlSize - 1 || urlLength > ORRIN_DESC_URL - 1) {
        return 0;
    }
    /* The base is the part before the path: the scan finds the double slash, then the next single
       one. With a 7-character scheme part, a 5-character host and a 6-character path, urlLength is
       18 and baseLength is 12. Without a double slash the whole URL becomes the base. */
    const char* slashes = NULL;
    for (int32_t i = 0; i + 1 < urlLength; i++) {
        if (location[i] == '/' && location[i + 1] == '/') {
            slashes = location + i + 2;
            break;
        }
    }
    int32_t baseLength = urlLength;
    if (slashes != NULL) {
        const char* end = slashes;
        while (end < location + urlLength && *end != '/') {
            end++;
        }
        baseLength = (int32_t)(end - location);
    }
    /* Both lengths are checked before either output is written, so a refused answer leaves url and
       base as they were. */
    if (baseLength > baseSize - 1 || baseLength > ORRIN_URL_BASE - 1) {
        return 0;
    }
    NetLibStrsubzcpy(url, urlSize, location, urlLength);
    NetLibStrsubzcpy(base, baseSize, location, baseLength);
    return 1;
}

/* An element's text that must fit whole: 0, or -1 when absent, empty or longer than size - 1. */
static int32_t OrrinContentWhole(const char* element, char* buffer, int32_t size) {
    char text[512];
    int32_t length = XmlContentGetString(element, text, (int32_t)sizeof(text), "");
    /* A text that fills the local buffer may have been cut, so 511 characters or more is refused
       even if the caller's buffer is larger. Callers use the results as URLs and service types,
       where a shortened text would mean something else. */
    if (length <= 0 || length > size - 1 || length >= (int32_t)sizeof(text) - 1) {
        buffer[0] = '\0';
        return -1;
    }
    NetLibStrnzcpy(buffer, text, size);
    return 0;
}

/* A service URL made absolute with the URL base; -1 when absent or too long. */
static int32_t OrrinServiceUrl(const char* base, const char* element, char* buffer, int32_t size) {
    char relative[ORRIN_CONTROL_URL];
    if (OrrinContentWhole(element, relative, (int32_t)sizeof(relative)) != 0) {
        return -1;
    }
    int32_t written;
    /* An absolute URL is used as it stands, and the test also covers https. Otherwise exactly one
       slash joins the parts: base B gives B/ctl for both "ctl" and "/ctl". */
    if (NetLibStrnicmp(relative, "http", 4) == 0) {
        written = NetLibSnprintf(buffer, size, "%s", relative);
    } else {
        written = NetLibSnprintf(buffer, size, "%s%s%s", base, relative[0] == '/' ? "" : "/", relative);
    }
    if (written < 0 || written >= size) {
        buffer[0] = '\0';
        return -1;
    }
    return 0;
}

/* Depth first through the embedded device lists, bounded in depth and breadth. */
static const char* OrrinFindWanDevice(const char* device, int32_t depth) {
    /* Both the sibling count and the depth come from the gateway's document, so both are bounded.
       The top call is depth 0 and recursion stops at 8, which gives at most nine levels on the
       stack. */
    for (int32_t count = 0; device != NULL && count < ORRIN_DEVICE_SIBLINGS;
         count++, device = XmlNext(device)) {
        char type[128];
        (void)XmlContentGetString(XmlFind(device, ".deviceType"), type, (int32_t)sizeof(type), "");
        /* A device is tested before its children, and its children before its next sibling, so the
           first match in document order wins. */
        if (NetLibStristr(type, "WANConnectionDevice") != NULL) {
            return device;
        }
        if (depth < ORRIN_DEVICE_DEPTH) {
            const char* found = OrrinFindWanDevice(XmlFind(device, ".deviceList.device"), depth + 1);
            if (found != NULL) {
                return found;
            }
        }
    }
    return NULL;
}

/* Fills the device from the description and returns 0 only when at least one usable connection
   service was found. On failure serviceCount is 0, which makes OrrinControlLocked refuse the
   service commands. device->urlBase must hold the base from the SSDP answer on entry, because it
   stays in use when the document has no URLBase. */
int32_t OrrinDescriptionParse(const char* text, OrrinDeviceT* device) {
    if (text == NULL || device == NULL) {
        return -1;
    }
    device->udn[0] = '\0';
    device->name[0] = '\0';
    device->serviceCount = 0;
    char base[ORRIN_URL_BASE];
    if (OrrinContentWhole(XmlFind(text, "root.URLBase"), base, (int32_t)sizeof(base)) == 0) {
        int32_t length = NetLibStrnLen(base, (int32_t)sizeof(base));
        /* OrrinServiceUrl adds the joining slash itself, so one at the end of the base would be
           doubled. */
        if (length > 0 && base[length - 1] == '/') {
            base[length - 1] = '\0';
        }
        NetLibStrnzcpy(device->urlBase, base, (int32_t)sizeof(device->urlBase));
    }
    const char* wan = OrrinFindWanDevice(XmlFind(text, "root.device"), 0);
    if (wan == NULL) {
        return -1;
    }
    char manufacturer[ORRIN_DEVICE_NAME];
    char model[ORRIN_DEVICE_NAME];
    char number[ORRIN_DEVICE_NAME];
    (void)XmlContentGetString(XmlFind(wan, ".UDN"), device->udn, (int32_t)sizeof(device->udn), "");
    (void)XmlContentGetString(XmlFind(wan, ".manufacturer"), manufacturer, (int32_t)sizeof(manufacturer), "");
    (void)XmlContentGetString(XmlFind(wan, ".modelName"), model, (int32_t)sizeof(model), "");
    (void)XmlContentGetString(XmlFind(wan, ".modelNumber"), number, (int32_t)sizeof(number), "");
    (void)NetLibSnprintf(device->name, (int32_t)sizeof(device->name), "%s %s %s", manufacturer, model,
                         number);
    const char* service = XmlFind(wan, ".serviceList.service");
    for (int32_t rows = 0;
         service != NULL && rows < ORRIN_SERVICE_ROWS && device->serviceCount < ORRIN_SERVICES;
         rows++, service = XmlNext(service)) {
        /* The slot is claimed only by the increment at the end of the loop. A skipped service may
           leave text in it, which the next candidate overwrites. */
        OrrinServiceT* slot = &device->services[device->serviceCount];
        if (OrrinContentWhole(XmlFind(service, ".serviceType"), slot->type, (int32_t)sizeof(slot->type)) !=
                0 ||
            NetLibStristr(slot->type, "connection") == NULL) {
            continue;
        }
        if (OrrinServiceUrl(device->urlBase, XmlFind(service, ".controlURL"), slot->controlUrl,
                            (int32_t)sizeof(slot->controlUrl)) != 0) {
            continue; /* a service we cannot address is no service */
        }
        if (OrrinServiceUrl(device->urlBase, XmlFind(service, ".SCPDURL"), slot->descUrl,
                            (int32_t)sizeof(slot->descUrl)) != 0) {
            /* The description URL is optional: the service stays usable for SOAP, and 'sdsc' is
               refused by OrrinHttpGet because the URL is empty. */
            slot->descUrl[0] = '\0';
        }
        device->serviceCount++;
    }
    return device->serviceCount > 0 ? 0 : -1;
}

/* Returns 0 for any 200 answer, even one without the expected elements. Callers must therefore
   look at externalAddress or entryFound to know whether something was found. The reply is cleared
   first, so fields that are not found read as 0. */
int32_t OrrinSoapReplyParse(const char* text, int32_t status, OrrinReplyT* reply) {
    if (reply == NULL) {
        return -1;
    }
    NetLibMemClear(reply, (int32_t)sizeof(*reply));
    if (text == NULL) {
        text = "";
    }
    /* SOAP over HTTP reports a fault with status 500, so here the body is searched for the UPnP
       error code. */
    if (status == 500) {
        int64_t code =
            XmlContentGetInteger(XmlFind(text, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode"), 0);
        /* A code outside 1 to 2147483647 becomes 0, which OrrinAddPortAnswer takes as no UPnP
           error and does not retry. */
        reply->upnpError = code > 0 && code <= 0x7FFFFFFF ? (int32_t)code : 0;
        return -1;
    }
    if (status != 200) {
        return -1;
    }
    reply->externalAddress = XmlContentGetAddress(
        XmlFind(text, "%*:Envelope.%*:Body.%*:GetExternalIPAddressResponse.NewExternalIPAddress"), 0);
    const char* entry = XmlFind(text, "%*:Envelope.%*:Body.%*:GetSpecificPortMappingEntryResponse");
    /* 'gprt' and 'ggpt' share one command, so either answer is accepted here and both are read the
       same way. */
    if (entry == NULL) {
        entry = XmlFind(text, "%*:Envelope.%*:Body.%*:GetGenericPortMappingEntryResponse");
    }
    if (entry != NULL) {
        reply->entryFound = 1;
        reply->internalClient = XmlContentGetAddress(XmlFind(entry, ".NewInternalClient"), 0);
        int64_t port = XmlContentGetInteger(XmlFind(entry, ".NewInternalPort"), 0);
        /* A port that does not fit 16 bits reads as 0: 65535 is kept, 70000 becomes 0. */
        reply->internalPort = port >= 0 && port <= 65535 ? (int32_t)port : 0;
        reply->enabled = XmlContentGetInteger(XmlFind(entry, ".NewEnabled"), 0) != 0;
        (void)XmlContentGetString(XmlFind(entry, ".NewPortMappingDescription"), reply->description,
                                  (int32_t)sizeof(reply->description), "");
    }
    return 0;
}

/* ---- requests ---- */

static void OrrinEndCommand(OrrinRefT* ref) {
    ref->command = ORRIN_CMD_IDLE;
    ref->requestInFlight = 0;
}

/* Starts a GET whose answer OrrinHttpRecv will collect. An empty URL, a request in flight or a
   failed start gives -1 and leaves the command unchanged, so an idle Orrin stays idle. */
static int32_t OrrinHttpGet(OrrinRefT* ref, const char* url, const char* action, OrrinCommandE command) {
    if (ref->requestInFlight || url[0] == '\0') {
        return -1;
    }
    NetLibStrnzcpy(ref->action, action, (int32_t)sizeof(ref->action));
    ref->lastHttpError = 0;
    ref->lastUpnpError = 0;
    ref->recv[0] = '\0';
    /* Both are zeroed so that OrrinHttpRecv does not send part of an earlier SOAP body during this
       GET. */
    ref->soapLength = 0;
    ref->soapSent = 0;
    (void)TallisControl(ref->http, 'apnd', 0, 0, NULL);
    (void)TallisControl(ref->http, 'keep', 0, 0, NULL);
    int32_t result = TallisGet(ref->http, url, 0);
    if (result < 0) {
        ref->lastHttpError = result;
        return -1;
    }
    ref->requestInFlight = 1;
    ref->command = command;
    return 0;
}

/* Declared apart from the definition because the format attribute cannot follow the parameter list
   of a function definition. It has the compiler check arguments against the format. */
static void OrrinSoapAppend(OrrinRefT* ref, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void OrrinSoapAppend(OrrinRefT* ref, const char* format, ...) {
    int32_t room = ORRIN_SOAP_BODY - ref->soapLength;
    va_list args;
    va_start(args, format);
    int32_t written = NetLibVsnprintf(ref->soapBody + ref->soapLength, room, format, args);
    va_end(args);
    /* The formatter reports the length it wanted. With room for 100 bytes, a 100-character text
       gives 100 and counts as overflow, since the NUL would not fit. */
    if (written < 0 || written >= room) {
        ref->soapOverflow = 1;
        /* Keeps the write position inside the buffer. Later appends then have room 1, for the NUL
           alone, and the overflow flag stays set. */
        ref->soapLength = ORRIN_SOAP_BODY - 1;
        return;
    }
    ref->soapLength += written;
}

/* Opens the envelope. A request is built as Begin, the arguments, End, then Send. End and Send
   take the action name from ref->action, and serviceIndex must be below serviceCount, which
   OrrinControlLocked checks first. */
static void OrrinSoapBegin(OrrinRefT* ref, const char* action) {
    const OrrinServiceT* service = &ref->device.services[ref->serviceIndex];
    NetLibStrnzcpy(ref->action, action, (int32_t)sizeof(ref->action));
    ref->soapLength = 0;
    ref->soapSent = 0;
    ref->soapOverflow = 0;
    OrrinSoapAppend(
        ref, "<s:Envelope s:encodingStyle=\"%s\" xmlns:s=\"%s\">\r\n <s:Body>\r\n  <u:%s xmlns:u=\"%s\">\r\n",
        ORRIN_SOAP_ENCODING, ORRIN_SOAP_ENVELOPE, action, service->type);
}

static void OrrinSoapArg(OrrinRefT* ref, const char* name, const char* value) {
    OrrinSoapAppend(ref, "   <%s>%s</%s>\r\n", name, value, name);
}

static void OrrinSoapArgInt(OrrinRefT* ref, const char* name, int32_t value) {
    /* Room for the longest 32-bit value: -2147483648 is 11 characters and the NUL. */
    char text[16];
    (void)NetLibSnprintf(text, (int32_t)sizeof(text), "%d", (int)value);
    OrrinSoapArg(ref, name, text);
}

static void OrrinSoapArgRemoteHost(OrrinRefT* ref) {
    /* 16 bytes hold the longest dotted IPv4 text, 15 characters and the NUL. The empty text is
       what UPnP takes as any remote host. */
    char text[16] = "";
    if (ref->remoteHost != 0 && ref->remoteHost != -1) {
        (void)SocketInAddrGetText((uint32_t)ref->remoteHost, text);
    }
    OrrinSoapArg(ref, "NewRemoteHost", text);
}

static void OrrinSoapEnd(OrrinRefT* ref) {
    OrrinSoapAppend(ref, "  </u:%s>\r\n </s:Body>\r\n</s:Envelope>\r\n\r\n", ref->action);
}

/* Posts the built body to the current service. The checks before the POST return -1 without
   touching the command, while a refused POST ends it. A caller that sees -1 can therefore count on
   no request having been started. */
static int32_t OrrinSoapSend(OrrinRefT* ref, OrrinCommandE command) {
    const OrrinServiceT* service = &ref->device.services[ref->serviceIndex];
    if (ref->requestInFlight || ref->soapOverflow) {
        return -1;
    }
    char headers[256];
    int32_t written = NetLibSnprintf(headers, (int32_t)sizeof(headers),
                                     "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"%s#%s\"\r\n"
                                     "Cache-Control: no-cache\r\n",
                                     service->type, ref->action);
    if (written < 0 || written >= (int32_t)sizeof(headers)) {
        return -1;
    }
    ref->lastHttpError = 0;
    ref->lastUpnpError = 0;
    ref->recv[0] = '\0';
    if (TallisControl(ref->http, 'apnd', 0, 0, headers) != 0) {
        return -1;
    }
    (void)TallisControl(ref->http, 'keep', 0, 0, NULL);
    int32_t taken = TallisPost(ref->http, service->controlUrl, ref->soapBody, ref->soapLength, 0);
    if (taken < 0) {
        ref->lastHttpError = taken;
        OrrinEndCommand(ref);
        return -1;
    }
    /* The client may take less than the whole body. With 1500 bytes built and 1000 taken,
       OrrinHttpRecv offers the other 500 on later updates. */
    ref->soapSent = taken;
    ref->requestInFlight = 1;
    ref->command = command;
    return 0;
}

/* The local address handed to the gateway, taken once from the connection manager. */
static uint32_t OrrinLocalAddress(OrrinRefT* ref) {
    if (ref->localAddress == 0) {
        int32_t address = HaldenStatus('addr', 0, NULL, 0);
        if (address == -1 || address == 0) {
            address = SocketInfo(NULL, 'addr', 0, NULL, 0);
        }
        /* An unknown address is stored as 0, so the next call asks again. An address once found is
           kept for the life of the instance. */
        ref->localAddress = address == -1 ? 0 : (uint32_t)address;
    }
    return ref->localAddress;
}

/* Builds the request afresh from the current settings, which is how OrrinAddPortAnswer sends a
   changed one. The arguments follow the order in which the UPnP action declares them. */
static int32_t OrrinSendAddPort(OrrinRefT* ref) {
    char client[16];
    (void)SocketInAddrGetText(OrrinLocalAddress(ref), client);
    OrrinSoapBegin(ref, "AddPortMapping");
    OrrinSoapArgRemoteHost(ref);
    OrrinSoapArgInt(ref, "NewExternalPort", ref->externalPort);
    OrrinSoapArg(ref, "NewProtocol", "UDP");
    OrrinSoapArgInt(ref, "NewInternalPort", ref->internalPort);
    OrrinSoapArg(ref, "NewInternalClient", client);
    OrrinSoapArgInt(ref, "NewEnabled", ref->enabled);
    OrrinSoapArg(ref, "NewPortMappingDescription", ORRIN_MAPPING_DESCRIPTION);
    OrrinSoapArgInt(ref, "NewLeaseDuration", ref->leaseDuration);
    OrrinSoapEnd(ref);
    return OrrinSoapSend(ref, ORRIN_CMD_ADD_MAPPING);
}

static int32_t OrrinSendExternalAddress(OrrinRefT* ref) {
    OrrinSoapBegin(ref, "GetExternalIPAddress");
    OrrinSoapEnd(ref);
    return OrrinSoapSend(ref, ORRIN_CMD_EXTERNAL_ADDRESS);
}

/* ---- answers ---- */

static OrrinRecvE OrrinHttpRecv(OrrinRefT* ref) {
    TallisUpdate(ref->http);
    /* The rest of the body must go out first, as the gateway cannot answer a request it has only
       partly received. A send that takes nothing is tried again at the next update. */
    if (ref->soapSent < ref->soapLength) {
        int32_t sent = TallisSend(ref->http, ref->soapBody + ref->soapSent, ref->soapLength - ref->soapSent);
        if (sent > 0) {
            ref->soapSent += sent;
        }
    }
    int32_t result = TallisRecvAll(ref->http, ref->recv, (int32_t)sizeof(ref->recv));
    if (result == TALLIS_RECV_NO_HEADER) {
        return ORRIN_RECV_WAIT;
    }
    /* The command ends before the answer is looked at. Callers can then start a follow-up request
       at once, and OrrinSoapSend would refuse it if requestInFlight were still set. */
    OrrinEndCommand(ref);
    if (result < 0) {
        ref->lastHttpError = result;
        ref->recv[0] = '\0';
        return ORRIN_RECV_FAILED;
    }
    return result > 0 ? ORRIN_RECV_BODY : ORRIN_RECV_EMPTY;
}

/* 0 waiting, 1 success, -1 failure (a fault's code is kept as the last UPnP error). */
static int32_t OrrinSoapRecv(OrrinRefT* ref, OrrinReplyT* reply) {
    OrrinRecvE got = OrrinHttpRecv(ref);
    if (got == ORRIN_RECV_WAIT) {
        return 0;
    }
    if (got == ORRIN_RECV_FAILED) {
        NetLibMemClear(reply, (int32_t)sizeof(*reply));
        return -1;
    }
    /* An empty body is parsed too, because the HTTP status alone decides between success and
       failure. */
    int32_t result = OrrinSoapReplyParse(ref->recv, TallisStatus(ref->http, 'code', NULL, 0), reply);
    if (reply->upnpError != 0) {
        ref->lastUpnpError = reply->upnpError;
    }
    return result == 0 ? 1 : -1;
}

/* One step of discovery: sends the search when due, then reads at most one datagram. It goes on
   until a matching answer arrives or 'abrt' ends it, so a macro waits here when no gateway
   replies. */
static void OrrinDiscover(OrrinRefT* ref) {
    uint32_t now = NetLibTick();
    /* The unsigned difference stays right when the tick wraps: last 4294961296 and now 9000 give
       15000, so the search is due. */
    if (now - ref->lastDiscovery >= ORRIN_DISCOVERY_INTERVAL) {
        SockaddrT to;
        SockaddrInit(&to, SOCKET_AF_INET);
        SockaddrInSetAddr(&to, ref->ssdpAddress);
        SockaddrInSetPort(&to, (uint16_t)ref->ssdpPort);
        /* a datagram that cannot go out now goes out at the next interval */
        (void)SocketSendto(ref->socket, kOrrinSearch, (int32_t)sizeof(kOrrinSearch) - 1, 0, &to,
                           (int32_t)sizeof(to));
        ref->lastDiscovery = now;
    }
    SockaddrT from;
    int32_t fromLength = (int32_t)sizeof(from);
    int32_t got = SocketRecvfrom(ref->socket, ref->recv, ORRIN_DATAGRAM_MAX, 0, &from, &fromLength);
    if (got <= 0) {
        return;
    }
    /* The NUL goes at recv[got], so ORRIN_DATAGRAM_MAX must stay below ORRIN_RECV_BUFFER. */
    ref->recv[got] = '\0';
    /* Set for a datagram of any content. deviceFound, which the later commands depend on, needs an
       answer that parses. */
    ref->status |= ORRIN_STAT_DISCOVERED;
    if (OrrinSsdpParse(ref->recv, got, ref->descUrl, (int32_t)sizeof(ref->descUrl), ref->device.urlBase,
                       (int32_t)sizeof(ref->device.urlBase))) {
        ref->deviceFound = 1;
        ref->command = ORRIN_CMD_IDLE;
    }
}

/* Handles the answer to an add and, on a UPnP error, sends the request again with one setting
   relaxed. The changes stay in ref, so later adds also use the zero lease or the open host until
   they are set again. */
static void OrrinAddPortAnswer(OrrinRefT* ref, int32_t result) {
    if (result > 0) {
        ref->status |= ORRIN_STAT_MAPPED;
        return;
    }
    int32_t error = ref->lastUpnpError;
    /* Without a UPnP error code there is no hint what to change, and a wildcard conflict is not
       one that dropping the lease or the host can cure. */
    if (error == 0 || error == ORRIN_UPNP_ERR_CONFLICT_WILDCARD || ref->addRetries >= ORRIN_ADD_RETRIES) {
        return;
    }
    /* With lease 14400 and host -1, an error without a case of its own clears the lease and sends
       again. If that fails too, nothing is left to relax and the add ends. */
    int32_t leaseSet = ref->leaseDuration != 0;
    int32_t hostSet = ref->remoteHost != 0 && ref->remoteHost != -1;
    if (error == ORRIN_UPNP_ERR_ONLY_PERMANENT_LEASE) {
        if (!leaseSet) {
            return;
        }
        ref->leaseDuration = 0;
    } else if (error == ORRIN_UPNP_ERR_REMOTE_HOST_WILDCARD) {
        if (!hostSet) {
            return;
        }
        ref->remoteHost = 0;
    } else if (leaseSet) {
        ref->leaseDuration = 0;
    } else if (hostSet) {
        ref->remoteHost = 0;
    } else {
        return;
    }
    ref->addRetries++;
    (void)OrrinSendAddPort(ref);
}

static int32_t OrrinControlLocked(OrrinRefT* ref, int32_t selector, int32_t value, int32_t value2,
                                  void* pointer);

/* Starts the next macro row if idle, then advances the current command by one step. A command
   started here gets its first step in the same call. */
static void OrrinUpdateLocked(OrrinRefT* ref) {
    if (ref->command == ORRIN_CMD_IDLE && ref->macro != NULL) {
        /* Advancing comes before reading because 'macr' has already started row 0 itself. */
        ref->macroIndex++;
        const OrrinMacroRowT* row = &ref->macro[ref->macroIndex];
        if (row->selector == 0) {
            ref->macro = NULL;
            ref->macroIndex = 0;
        } else {
            /* a command that cannot start does not stop the macro */
            (void)OrrinControlLocked(ref, row->selector, row->value, row->value2, row->pointer);
        }
    }
    /* Left unset while OrrinSoapRecv returns 0, so the cases below test the result before reading
       it. */
    OrrinReplyT reply;
    int32_t result = 0;
    switch (ref->command) {
    case ORRIN_CMD_IDLE:
        break;
    case ORRIN_CMD_DISCOVER:
        OrrinDiscover(ref);
        break;
    case ORRIN_CMD_DESCRIPTION:
        if (OrrinHttpRecv(ref) == ORRIN_RECV_BODY && OrrinDescriptionParse(ref->recv, &ref->device) == 0) {
            ref->serviceIndex = 0;
            ref->status |= ORRIN_STAT_DESCRIBED;
        }
        break;
    case ORRIN_CMD_SERVICE_DESCRIPTION:
        (void)OrrinHttpRecv(ref);
        break;
    case ORRIN_CMD_QUERY_VARIABLE:
        (void)OrrinSoapRecv(ref, &reply);
        break;
    case ORRIN_CMD_EXTERNAL_ADDRESS:
        result = OrrinSoapRecv(ref, &reply);
        if (result > 0 && reply.externalAddress != 0) {
            ref->externalAddress = reply.externalAddress;
            ref->status |= ORRIN_STAT_EXTERNAL_ADDRESS;
        } else if (result != 0 && ref->serviceIndex + 1 < ref->device.serviceCount) {
            ref->serviceIndex++;
            (void)OrrinSendExternalAddress(ref);
        }
        break;
    case ORRIN_CMD_QUERY_MAPPING:
        result = OrrinSoapRecv(ref, &reply);
        if (result > 0 && reply.entryFound) {
            ref->mapClient = reply.internalClient;
            ref->mapPort = reply.internalPort;
            ref->mapEnabled = reply.enabled;
            NetLibStrnzcpy(ref->mapDescription, reply.description, (int32_t)sizeof(ref->mapDescription));
            /* Other outcomes, such as a timeout or an answer without an entry, tell nothing about
               the mapping and leave the flag as it was. */
            ref->mappingExists = 1;
        } else if (result < 0 && (ref->lastUpnpError == ORRIN_UPNP_ERR_NO_SUCH_ENTRY ||
                                  ref->lastUpnpError == ORRIN_UPNP_ERR_ACTION_FAILED)) {
            ref->mappingExists = 0;
        }
        break;
    case ORRIN_CMD_DELETE_MAPPING:
        result = OrrinSoapRecv(ref, &reply);
        if (result > 0) {
            ref->status |= ORRIN_STAT_DELETED;
            ref->mappingExists = 0;
        } else if (result < 0 && ref->lastUpnpError == ORRIN_UPNP_ERR_NO_SUCH_ENTRY) {
            /* The mapping is gone either way, but ORRIN_STAT_DELETED is set only when this request
               removed it. */
            ref->mappingExists = 0;
        }
        break;
    case ORRIN_CMD_ADD_MAPPING:
        result = OrrinSoapRecv(ref, &reply);
        if (result != 0) {
            OrrinAddPortAnswer(ref, result);
        }
        break;
    }
}

/* Registered with Halden as an idle function, so the steps run from its idle processing without
   the owner having to call OrrinUpdate. */
static void OrrinUpdateCallback(void* argument) {
    OrrinUpdate((OrrinRefT*)argument);
}

/* ---- module ---- */

OrrinRefT* OrrinCreate(void) {
    /* One instance serves all users, and each successful create needs its own OrrinDestroy. gOrrin
       and refCount are handled outside crit, so create and destroy calls must not overlap. */
    if (gOrrin != NULL) {
        gOrrin->refCount++;
        return gOrrin;
    }
    uint32_t group = 0;
    void* groupData = NULL;
    NetLibMemGroupQuery(&group, &groupData);
    OrrinRefT* ref = (OrrinRefT*)NetLibMemAlloc((int32_t)sizeof(*ref), 'orrn', group, groupData);
    if (ref == NULL) {
        return NULL;
    }
    /* The failure path below relies on the zeroed pointers to tell what was opened. Zero also
       means idle with no macro, so a callback arriving before the defaults are set has nothing to
       do. */
    NetLibMemClear(ref, (int32_t)sizeof(*ref));
    ref->memGroup = group;
    ref->memGroupData = groupData;
    if (NetLibCritInit(&ref->crit, "Orrin") != 0) {
        NetLibMemFree(ref, 'orrn', group, groupData);
        return NULL;
    }
    SockaddrT any;
    SockaddrInit(&any, SOCKET_AF_INET);
    ref->socket = SocketOpenDefault(0, SOCKET_TYPE_DGRAM, 0);
    if (ref->socket == NULL || SocketBind(ref->socket, &any, (int32_t)sizeof(any)) != 0 ||
        (ref->http = TallisCreate(ORRIN_HTTP_BUFFER)) == NULL ||
        HaldenIdleAdd(OrrinUpdateCallback, ref) != 0) {
        if (ref->http != NULL) {
            TallisDestroy(ref->http);
        }
        if (ref->socket != NULL) {
            (void)SocketClose(ref->socket);
        }
        NetLibCritKill(&ref->crit);
        NetLibMemFree(ref, 'orrn', group, groupData);
        return NULL;
    }
    (void)TallisControl(ref->http, 'spam', 0, 0, NULL);
    ref->refCount = 1;
    ref->ssdpAddress = ORRIN_SSDP_ADDRESS;
    ref->ssdpPort = ORRIN_SSDP_PORT;
    ref->remoteHost = -1;
    ref->externalPort = 3658;
    ref->internalPort = 3658;
    /* UPnP counts leases in seconds, so this is four hours. */
    ref->leaseDuration = 14400;
    ref->enabled = 1;
    gOrrin = ref;
    return ref;
}

void OrrinDestroy(OrrinRefT* ref) {
    /* Compares against the live instance before reading through the pointer, so null or a pointer
       to an already destroyed instance is ignored. */
    if (ref == NULL || ref != gOrrin) {
        return;
    }
    if (--ref->refCount > 0) {
        return;
    }
    (void)HaldenIdleDel(OrrinUpdateCallback, ref);
    TallisDestroy(ref->http);
    (void)SocketClose(ref->socket);
    NetLibCritKill(&ref->crit);
    gOrrin = NULL;
    /* Freed last, after the idle callback, the client, the socket and the lock that live in it are
       gone. The group values are read as arguments before the free happens. */
    NetLibMemFree(ref, 'orrn', ref->memGroup, ref->memGroupData);
}

/* Names a built-in table, or takes the caller's own through pointer when value is none of them. A
   null pointer then gives null, which 'macr' reports as -1. */
static const OrrinMacroRowT* OrrinMacroTable(int32_t value, void* pointer) {
    switch (value) {
    case 'dscg':
        return kOrrinMacroDiscover;
    case 'addp':
        return kOrrinMacroAddPort;
    case 'upnp':
        return kOrrinMacroUpnp;
    case 'test':
        return kOrrinMacroTest;
    default:
        return (const OrrinMacroRowT*)pointer;
    }
}

/* Runs with crit held and calls itself for macro rows, so the lock is not entered again. Commands
   pass a series of gates: settings at any time, then idle needed for the rest, then a found
   device, then a described service. */
static int32_t OrrinControlLocked(OrrinRefT* ref, int32_t selector, int32_t value, int32_t value2,
                                  void* pointer) {
    switch (selector) {
    /* Ends the command but leaves the macro set, so the next update goes on with the following
       row. */
    case 'abrt':
        if (ref->requestInFlight) {
            TallisAbort(ref->http);
        }
        OrrinEndCommand(ref);
        return 0;
    /* Settings may change while a request is under way. Its text is already built, so they count
       from the next request, which includes a retried add. */
    case 'extp':
        ref->externalPort = value;
        return 0;
    case 'host':
        ref->remoteHost = value;
        return 0;
    case 'intp':
        ref->internalPort = value;
        return 0;
    case 'ldur':
        ref->leaseDuration = value;
        return 0;
    case 'port':
        ref->externalPort = value;
        ref->internalPort = value;
        return 0;
    case 'spam':
        ref->debugLevel = (uint8_t)value;
        (void)TallisControl(ref->http, 'spam', value, 0, NULL);
        return 0;
    case 'sdst':
        ref->ssdpAddress = value != 0 ? (uint32_t)value : ORRIN_SSDP_ADDRESS;
        /* A port outside 1 to 65535, or a zero address above, selects the standard SSDP
           destination, so 'sdst' with zeros restores the default. */
        ref->ssdpPort = value2 > 0 && value2 <= 65535 ? value2 : ORRIN_SSDP_PORT;
        return 0;
    default:
        break;
    }
    if (ref->command != ORRIN_CMD_IDLE || ref->requestInFlight) {
        return -1;
    }
    if (selector == 'macr') {
        const OrrinMacroRowT* table = OrrinMacroTable(value, pointer);
        ref->macro = NULL;
        ref->macroIndex = 0;
        if (table == NULL || table[0].selector == 0) {
            return table == NULL ? -1 : 0;
        }
        /* Set before row 0 runs, so an 'aprt' there finds a macro and steps back in it. Otherwise
           it would install the replace table. */
        ref->macro = table;
        (void)OrrinControlLocked(ref, table[0].selector, table[0].value, table[0].value2, table[0].pointer);
        return 0;
    }
    if (selector == 'disc') {
        /* Drops what was learned of an earlier gateway, its URL base included, so that later
           commands are refused until this discovery and its description succeed. */
        NetLibMemClear(&ref->device, (int32_t)sizeof(ref->device));
        ref->descUrl[0] = '\0';
        ref->deviceFound = 0;
        ref->serviceIndex = 0;
        ref->status = 0;
        ref->command = ORRIN_CMD_DISCOVER;
        /* Makes the difference in OrrinDiscover reach the full interval at its first call, so the
           search goes out without waiting. */
        ref->lastDiscovery = NetLibTick() - ORRIN_DISCOVERY_INTERVAL;
        return 0;
    }
    if (!ref->deviceFound) {
        return -1;
    }
    if (selector == 'desc') {
        return OrrinHttpGet(ref, ref->descUrl, "Description", ORRIN_CMD_DESCRIPTION);
    }
    if (ref->device.serviceCount <= 0) {
        return -1;
    }
    const OrrinServiceT* service = &ref->device.services[ref->serviceIndex];
    switch (selector) {
    case 'sdsc':
        return OrrinHttpGet(ref, service->descUrl, "ServiceDesc", ORRIN_CMD_SERVICE_DESCRIPTION);
    case 'gvar':
        if (pointer == NULL) {
            return -1;
        }
        OrrinSoapBegin(ref, "QueryStateVariable");
        OrrinSoapArg(ref, "varName", (const char*)pointer);
        OrrinSoapEnd(ref);
        return OrrinSoapSend(ref, ORRIN_CMD_QUERY_VARIABLE);
    case 'gadr':
        return OrrinSendExternalAddress(ref);
    case 'gprt':
        OrrinSoapBegin(ref, "GetSpecificPortMappingEntry");
        OrrinSoapArgRemoteHost(ref);
        OrrinSoapArgInt(ref, "NewExternalPort", ref->externalPort);
        OrrinSoapArg(ref, "NewProtocol", "UDP");
        OrrinSoapEnd(ref);
        return OrrinSoapSend(ref, ORRIN_CMD_QUERY_MAPPING);
    case 'ggpt':
        OrrinSoapBegin(ref, "GetGenericPortMappingEntry");
        OrrinSoapArgInt(ref, "NewPortMappingIndex", value);
        OrrinSoapEnd(ref);
        return OrrinSoapSend(ref, ORRIN_CMD_QUERY_MAPPING);
    case 'aprt':
        if (ref->mappingExists && !ref->deleteFirst) {
            /* the old mapping goes first; the add follows it once (even when the delete fails) */
            ref->deleteFirst = 1;
            if (ref->macro != NULL) {
                /* Steps back so that the update after the delete lands on this 'aprt' again. In
                   the 'upnp' table the index goes from 4 to 3, the delete runs, and the increment
                   returns to 4, where deleteFirst now lets the add through. */
                ref->macroIndex--;
            } else {
                /* Row 0 is the delete started just below, so the next idle update moves to row 1,
                   the add. */
                ref->macro = kOrrinMacroReplace;
                ref->macroIndex = 0;
            }
            return OrrinControlLocked(ref, 'dprt', 0, 0, NULL);
        }
        ref->deleteFirst = 0;
        ref->addRetries = 0;
        return OrrinSendAddPort(ref);
    case 'dprt':
        OrrinSoapBegin(ref, "DeletePortMapping");
        OrrinSoapArgRemoteHost(ref);
        OrrinSoapArgInt(ref, "NewExternalPort", ref->externalPort);
        OrrinSoapArg(ref, "NewProtocol", "UDP");
        OrrinSoapEnd(ref);
        return OrrinSoapSend(ref, ORRIN_CMD_DELETE_MAPPING);
    default:
        return -1;
    }
}

int32_t OrrinControl(OrrinRefT* ref, int32_t selector, int32_t value, int32_t value2, void* pointer) {
    if (ref == NULL) {
        return -1;
    }
    NetLibCritEnter(ref->crit);
    int32_t result = OrrinControlLocked(ref, selector, value, value2, pointer);
    NetLibCritLeave(ref->crit);
    return result;
}

/* A null buffer or a size of 0 copies nothing and still gives 0, so the result does not tell
   whether text was written. */
static int32_t OrrinCopyText(const char* text, void* buffer, int32_t size) {
    if (buffer != NULL && size > 0) {
        NetLibStrnzcpy((char*)buffer, text, size);
    }
    return 0;
}

/* Text selectors copy into buffer, the others answer through the return value. -1 stands for a
   null ref, though numeric answers can be negative as well. */
int32_t OrrinStatus(OrrinRefT* ref, int32_t selector, void* buffer, int32_t size) {
    if (ref == NULL) {
        return -1;
    }
    int32_t result = 0;
    NetLibCritEnter(ref->crit);
    switch (selector) {
    case 'body':
        result = OrrinCopyText(ref->recv, buffer, size);
        break;
    case 'ctrl':
        result = kOrrinCommandNames[ref->command];
        break;
    case 'disc':
        result = ref->deviceFound;
        break;
    case 'dnam':
        result = OrrinCopyText(ref->device.name, buffer, size);
        break;
    case 'done':
        /* Differs from 'idle', which can read 1 between two macro rows. Waiting for a whole macro
           needs 'done'. */
        result = ref->macro == NULL && ref->command == ORRIN_CMD_IDLE;
        break;
    case 'durn':
        result = OrrinCopyText(ref->device.udn, buffer, size);
        break;
    case 'extn':
        /* The unsigned address passes through a signed result, so one with its top bit set reads
           as negative and must be cast back. */
        result = (int32_t)ref->externalAddress;
        break;
    case 'extp':
        result = ref->externalPort;
        break;
    case 'idle':
        result = ref->command == ORRIN_CMD_IDLE;
        break;
    case 'intp':
        result = ref->internalPort;
        break;
    case 'lerr':
        /* The gateway's own code comes first, being more specific. Both are zeroed when a new
           request starts, so this speaks for the latest one. */
        result = ref->lastUpnpError != 0 ? ref->lastUpnpError : ref->lastHttpError;
        break;
    case 'macr':
        /* The index is -1 after an 'aprt' in row 0 stepped back for its delete, and row 0 is then
           still the row to report. */
        result = ref->macro != NULL ? ref->macro[ref->macroIndex < 0 ? 0 : ref->macroIndex].selector : 0;
        (void)OrrinCopyText(ref->action, buffer, size);
        break;
    case 'rbdy':
        result = OrrinCopyText(ref->soapBody, buffer, size);
        break;
    case 'stat':
        result = ref->status;
        break;
    default:
        NetLibCritLeave(ref->crit);
        /* Selectors not listed above go to the HTTP client, so 'code' gives the HTTP status of the
           current answer. */
        return TallisStatus(ref->http, selector, buffer, size);
    }
    NetLibCritLeave(ref->crit);
    return result;
}

/* Advances by one step and returns without waiting for the gateway, so it has to be called
   repeatedly. The idle callback and direct calls may be mixed, since both enter crit. */
void OrrinUpdate(OrrinRefT* ref) {
    if (ref == NULL) {
        return;
    }
    NetLibCritEnter(ref->crit);
    OrrinUpdateLocked(ref);
    NetLibCritLeave(ref->crit);
}
