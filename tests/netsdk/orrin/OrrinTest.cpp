// Orrin against a Python UPnP gateway stand-in on loopback, started through the connection manager; and
// its parsers of gateway input on their own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "netsdk/halden/halden.h"
#include "netsdk/orrin/orrin.h"
#include "netsdk/orrin/orrinpriv.h"
#include "netsdk/socket/sockaddr.h"
#include "support/PeerProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

// Addresses in this file are integers with the first octet in the top byte, so 0x7F000001 reads as
// 127.0.0.1. The status calls return int32_t, and 203 sets the sign bit of kExternal, which is why
// the tests cast a result to uint32_t before comparing it with that constant.
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kExternal = 0xCB007107u; // 203.0.113.7

// The gateway stand-in; it ends when its standard input (a pipe held here) closes.
class Gateway {
public:
    // logPath() already reads mDir while mProcess is being initialised, which works because
    // members are built in declaration order. Destruction runs the other way, so the process
    // object goes before its directory.
    explicit Gateway(const std::vector<std::string>& extra = {}) : mProcess(arguments(logPath(), extra)) {}
    int ssdpPort() const { return mProcess.port(); }
    std::string logPath() const { return mDir.file("gateway.log"); }
    // Every logged search and call, in order.
    std::vector<nlohmann::json> log() const {
        // Each call reads the file again from the start, so the result is a snapshot: entries
        // written later need another call. The log holds one JSON value per line; parse throws on
        // anything else, and a log that cannot be opened gives an empty list.
        std::vector<nlohmann::json> entries;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            entries.push_back(nlohmann::json::parse(line));
        }
        return entries;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> names;
        // Only SOAP calls are kept, so searches and description fetches do not disturb the
        // expected sequences. The entry is const and operator[] cannot add a missing key to it:
        // each line must carry "kind", and each "soap" line "action".
        for (const nlohmann::json& entry : log()) {
            if (entry["kind"] == "soap") {
                names.push_back(entry["action"]);
            }
        }
        return names;
    }

private:
    // Static because it runs in the initialiser of mProcess, when the object is only partly built.
    // The test's own options go last, after the script and its log path.
    static std::vector<std::string> arguments(const std::string& log, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {std::string(VEY_TEST_SOURCE_DIR) + "/tests/netsdk/orrin/gateway.py",
                                         "--log", log};
        args.insert(args.end(), extra.begin(), extra.end());
        return vyx::test::PeerProcess::python(std::move(args));
    }

    vyx::test::TempDir mDir; // before the process: the gateway logs into it
    vyx::test::PeerProcess mProcess;
};

// The connection manager with its UPnP module; the test holds one more reference to the module.
class OrrinTest : public ::testing::Test {
protected:
    // The manager has to be up before the module is created, and TearDown goes in reverse: the
    // fixture's reference is dropped before the manager shuts down. A fatal failure here makes
    // gtest skip the test body.
    void SetUp() override {
        ASSERT_EQ(HaldenStartup("-servicename=vey-test"), 0);
        mOrrin = OrrinCreate();
        ASSERT_NE(mOrrin, nullptr);
    }
    void TearDown() override {
        OrrinDestroy(mOrrin);
        EXPECT_EQ(HaldenShutdown(0), 0);
    }
    // Sends the search to the gateway's own port on loopback instead of the multicast address.
    // This must be called before discovery starts, and again for each new gateway. An ASSERT in a
    // helper leaves only the helper, so the test itself carries on after a failure here.
    void pointAt(const Gateway& gateway) {
        ASSERT_GT(gateway.ssdpPort(), 0);
        ASSERT_EQ(OrrinControl(mOrrin, 'sdst', (int32_t)kLoopback, gateway.ssdpPort(), nullptr), 0);
    }
    // Pumps the connection manager's update list until the module is done.
    bool runUntilDone(int seconds = 90) {
        // A monotonic clock sets the deadline, so a change of the system time cannot stretch or
        // cut the wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            // Commands advance through these calls, so a test that stops pumping stops the module.
            // 'done' is asked after the pump so that a command finishing in this pass is seen at
            // once. It also turns 1 when a command fails, so true means ended, not succeeded;
            // callers check 'lerr' or 'stat' for the outcome.
            HaldenIdleRun();
            if (OrrinStatus(mOrrin, 'done', nullptr, 0) == 1) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::string text(int32_t selector) {
        // Zeroed so that a selector that writes nothing yields an empty string, since the status
        // result is ignored.
        char buffer[1024] = {};
        (void)OrrinStatus(mOrrin, selector, buffer, sizeof(buffer));
        return buffer;
    }
    std::string localAddress() {
        char dotted[16];
        return SocketInAddrGetText((uint32_t)HaldenStatus('addr', 0, nullptr, 0), dotted);
    }

    // Held from SetUp to TearDown; a test that creates another reference destroys that one itself
    // and leaves this one alone.
    OrrinRefT* mOrrin = nullptr;
};

TEST_F(OrrinTest, UpnpMacroDiscoversDescribesAndMapsThePort) {
    Gateway gateway;
    pointAt(gateway);
    // The manager reports -1 until a port is mapped; after the macro the same query gives the
    // mapped port, 3658.
    EXPECT_EQ(HaldenStatus('upnp', 0, nullptr, 0), -1);
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'upnp', 0, nullptr), 0);
    // The macro's first command is current as soon as the control call returns, before any
    // pumping.
    EXPECT_EQ(OrrinStatus(mOrrin, 'ctrl', nullptr, 0), 'disc');
    ASSERT_TRUE(runUntilDone());
    int32_t stat = OrrinStatus(mOrrin, 'stat', nullptr, 0);
    // Both sides are masked to the same four flags, so each of them must be set while other bits
    // of the status are left free.
    EXPECT_EQ(stat & (ORRIN_STAT_DISCOVERED | ORRIN_STAT_DESCRIBED | ORRIN_STAT_EXTERNAL_ADDRESS |
                      ORRIN_STAT_MAPPED),
              ORRIN_STAT_DISCOVERED | ORRIN_STAT_DESCRIBED | ORRIN_STAT_EXTERNAL_ADDRESS | ORRIN_STAT_MAPPED);
    EXPECT_EQ((uint32_t)OrrinStatus(mOrrin, 'extn', nullptr, 0), kExternal);
    EXPECT_EQ(OrrinStatus(mOrrin, 'disc', nullptr, 0), 1);
    EXPECT_EQ(OrrinStatus(mOrrin, 'lerr', nullptr, 0), 0);
    EXPECT_EQ(text('dnam'), "Vey Labs StandIn Gateway 1.0");
    EXPECT_EQ(text('durn'), "uuid:wanconn-0002");
    EXPECT_EQ(OrrinStatus(mOrrin, 'ctrl', nullptr, 0), 'idle');
    EXPECT_EQ(HaldenStatus('upnp', 0, nullptr, 0), 3658);
    // a state variable's answer stays in the receive buffer; an action the gateway lacks is its fault
    ASSERT_EQ(OrrinControl(mOrrin, 'gvar', 0, 0, (void*)"ConnectionStatus"), 0);
    EXPECT_EQ(OrrinStatus(mOrrin, 'ctrl', nullptr, 0), 'gvar');
    ASSERT_TRUE(runUntilDone());
    // The two selectors look at opposite ends of one exchange: 'body' holds the answer with the
    // variable's value, 'rbdy' the request that named the variable.
    EXPECT_NE(text('body').find("<return>Connected</return>"), std::string::npos);
    EXPECT_NE(text('rbdy').find("<varName>ConnectionStatus</varName>"), std::string::npos);
    ASSERT_EQ(OrrinControl(mOrrin, 'ggpt', 0, 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    EXPECT_EQ(OrrinStatus(mOrrin, 'lerr', nullptr, 0), 401);
    EXPECT_EQ((uint32_t)OrrinStatus(mOrrin, 'extn', nullptr, 0), kExternal); // untouched by failures

    // Taken after the last command, so this one snapshot covers the macro and both single
    // commands.
    std::vector<nlohmann::json> log = gateway.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["kind"], "search");
    // The text is compared whole, so header order, spacing and the closing blank line all count.
    // Host still names the multicast group although the datagram went to loopback.
    EXPECT_EQ(log[0]["text"], "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
                              "ST:urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n"
                              "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n");
    // The query for an existing mapping comes before the add. No delete stands between them
    // because this gateway started without a mapping.
    EXPECT_EQ(gateway.actions(), (std::vector<std::string>{
                                     "GetExternalIPAddress", "GetSpecificPortMappingEntry", "AddPortMapping",
                                     "QueryStateVariable", "GetGenericPortMappingEntry"}));
    // Guards the subtraction below, which would wrap on an unsigned size.
    ASSERT_GE(log.size(), 3u);
    // The add is counted from the end, because two more calls followed it: with n entries it sits
    // at n-3, QueryStateVariable at n-2 and GetGenericPortMappingEntry at n-1.
    const nlohmann::json& add = log[log.size() - 3];
    EXPECT_EQ(add["soapAction"], "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(add["contentType"], "text/xml; charset=\"utf-8\"");
    // The whole object is compared, so an extra or missing argument fails too, while key order
    // does not matter. Numbers travel as text, and the lease is in seconds: 14400 is four hours.
    EXPECT_EQ(add["args"], (nlohmann::json{{"NewRemoteHost", ""},
                                           {"NewExternalPort", "3658"},
                                           {"NewProtocol", "UDP"},
                                           {"NewInternalPort", "3658"},
                                           {"NewInternalClient", localAddress()},
                                           {"NewEnabled", "1"},
                                           {"NewPortMappingDescription", "Vey NetSDK UDP"},
                                           {"NewLeaseDuration", "14400"}}));
}

TEST_F(OrrinTest, AddPortMappingFaultsChangeTheRequestOrEndIt) {
    // Each listed fault answers one call. With 725 given once, the first add asks for 14400 and is
    // refused, the second asks for 0 and succeeds, so the port is mapped and the last error is 0.
    // With 725 given twice the second add fails as well, and there is no third. After 716 no
    // second add is sent at all.
    struct Case {
        std::vector<std::string> faults;
        std::vector<std::string> leases; // NewLeaseDuration of each AddPortMapping sent
        int mapped;
        int lastError;
    } cases[] = {
        {{"AddPortMapping:725"}, {"14400", "0"}, 1, 0},
        {{"AddPortMapping:716"}, {"14400"}, 0, 716},
        {{"AddPortMapping:718"}, {"14400", "0"}, 1, 0}, // another error: lease cleared
        {{"AddPortMapping:725", "AddPortMapping:725"}, {"14400", "0"}, 0, 725}, // nothing left to clear
        {{"AddPortMapping:501", "AddPortMapping:501"}, {"14400", "0"}, 0, 501},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments;
        for (const std::string& fault : c.faults) {
            arguments.insert(arguments.end(), {"--fault", fault});
        }
        Gateway gateway(arguments);
        pointAt(gateway);
        // Set for each case because the module outlives the loop's gateways: every case has to
        // begin with a lease that a retry can clear, whatever the case before it did.
        ASSERT_EQ(OrrinControl(mOrrin, 'ldur', 14400, 0, nullptr), 0);
        ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'upnp', 0, nullptr), 0);
        ASSERT_TRUE(runUntilDone()) << c.faults[0];
        std::vector<std::string> leases;
        for (const nlohmann::json& entry : gateway.log()) {
            if (entry["kind"] == "soap" && entry["action"] == "AddPortMapping") {
                leases.push_back(entry["args"]["NewLeaseDuration"]);
            }
        }
        EXPECT_EQ(leases, c.leases) << c.faults[0];
        // The flag is reduced to true or false before the comparison, since its bit need not have
        // the value 1.
        EXPECT_EQ((OrrinStatus(mOrrin, 'stat', nullptr, 0) & ORRIN_STAT_MAPPED) != 0, c.mapped != 0)
            << c.faults[0];
        EXPECT_EQ(OrrinStatus(mOrrin, 'lerr', nullptr, 0), c.lastError) << c.faults[0];
    }
}

TEST_F(OrrinTest, ExistingMappingIsDeletedBeforeTheAdd) {
    Gateway gateway({"--mapping", "3658"});
    pointAt(gateway);
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'dscg', 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    // A second macro builds on the first: the device found by 'dscg' is still known, so 'addp'
    // needs no new discovery.
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'addp', 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    EXPECT_EQ(gateway.actions(),
              (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry",
                                        "DeletePortMapping", "AddPortMapping"}));
    int32_t stat = OrrinStatus(mOrrin, 'stat', nullptr, 0);
    // Both flags stand together at the end: the add that follows does not clear the record of the
    // delete.
    EXPECT_NE(stat & ORRIN_STAT_DELETED, 0);
    EXPECT_NE(stat & ORRIN_STAT_MAPPED, 0);
    // outside a macro, too: the mapping found by a query goes first
    ASSERT_EQ(OrrinControl(mOrrin, 'gprt', 0, 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    ASSERT_EQ(OrrinControl(mOrrin, 'aprt', 0, 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    std::vector<std::string> actions = gateway.actions();
    // Four calls from the macros plus three from the single commands. The assertion also protects
    // begin() + 4 below, which skips the first four.
    ASSERT_EQ(actions.size(), 7u);
    EXPECT_EQ(
        std::vector<std::string>(actions.begin() + 4, actions.end()),
        (std::vector<std::string>{"GetSpecificPortMappingEntry", "DeletePortMapping", "AddPortMapping"}));
}

TEST_F(OrrinTest, DeleteFaultNoSuchEntryClearsTheMapping) {
    // the gateway lists the mapping but says it has no such entry when asked to delete it
    Gateway gateway({"--mapping", "3658", "--fault", "DeletePortMapping:714"});
    pointAt(gateway);
    // A caller's own macro: each row is a command with its arguments, and a row with selector 0
    // ends the table. Without a 'gadr' row the gateway sees no GetExternalIPAddress, so the
    // expected list starts with the query.
    static OrrinMacroRowT table[] = {{'disc', 0, 0, nullptr}, {'desc', 0, 0, nullptr},
                                     {'gprt', 0, 0, nullptr}, {'dprt', 0, 0, nullptr},
                                     {'aprt', 0, 0, nullptr}, {0, 0, 0, nullptr}};
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'mine', 0, table), 0);
    ASSERT_TRUE(runUntilDone());
    // no second delete before the add: the 714 answer cleared the mapping-exists flag
    EXPECT_EQ(gateway.actions(), (std::vector<std::string>{"GetSpecificPortMappingEntry", "DeletePortMapping",
                                                           "AddPortMapping"}));
    // A refused delete is not counted as a deletion, even though the module stops believing that
    // the mapping exists.
    EXPECT_EQ(OrrinStatus(mOrrin, 'stat', nullptr, 0) & ORRIN_STAT_DELETED, 0);
}

TEST_F(OrrinTest, TestMacroWithRelativeUrlsQueriesAndDeletes) {
    Gateway gateway({"--relative"});
    pointAt(gateway);
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'test', 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    std::vector<nlohmann::json> log = gateway.log();
    std::vector<std::string> gets;
    for (const nlohmann::json& entry : log) {
        if (entry["kind"] == "get") {
            // Two documents are fetched in order: the device description, then the service
            // description it points to. Both paths must have been resolved correctly for the macro
            // to get any further.
            gets.push_back(entry["path"]);
        } else if (entry["kind"] == "soap") {
            EXPECT_EQ(entry["path"], "/ctl/IPConn"); // relative control URL joined to the URL base
        }
    }
    EXPECT_EQ(gets, (std::vector<std::string>{"/rootDesc.xml", "/WANIPCn.xml"}));
    // After the address comes one round of query, add, delete, then three rounds of add, query,
    // delete: 1 + 3 + 9 = 13 calls. The opening query finds nothing, so no delete precedes the
    // first add. Each of the four adds is followed by a delete, so the run ends with nothing
    // mapped.
    std::vector<std::string> expected = {"GetExternalIPAddress",
                                         "GetSpecificPortMappingEntry",
                                         "AddPortMapping",
                                         "DeletePortMapping",
                                         "AddPortMapping",
                                         "GetSpecificPortMappingEntry",
                                         "DeletePortMapping",
                                         "AddPortMapping",
                                         "GetSpecificPortMappingEntry",
                                         "DeletePortMapping",
                                         "AddPortMapping",
                                         "GetSpecificPortMappingEntry",
                                         "DeletePortMapping"};
    EXPECT_EQ(gateway.actions(), expected);
    // The macro sets its own external port and leaves it set; the 'upnp' macro used 3658.
    EXPECT_EQ(OrrinStatus(mOrrin, 'extp', nullptr, 0), 3000);
    EXPECT_NE(OrrinStatus(mOrrin, 'stat', nullptr, 0) & ORRIN_STAT_DELETED, 0);
    EXPECT_NE(text('body').find("DeletePortMappingResponse"), std::string::npos); // the last answer
}

TEST_F(OrrinTest, CommandsNeedADeviceAndOneCommandAtATime) {
    // A non-null argument is passed so that 'gvar' has a variable name and is refused for lack of
    // a device. 'what' is no command at all and gives the same -1.
    for (int32_t selector : {'desc', 'sdsc', 'gvar', 'gadr', 'gprt', 'ggpt', 'aprt', 'dprt', 'what'}) {
        EXPECT_EQ(OrrinControl(mOrrin, selector, 0, 0, (void*)"x"), -1) << std::hex << selector;
    }
    // Settings are accepted without a device, and an abort with nothing running counts as success.
    for (int32_t selector : {'extp', 'host', 'intp', 'ldur', 'port', 'spam', 'abrt'}) {
        EXPECT_EQ(OrrinControl(mOrrin, selector, 4000, 0, nullptr), 0) << std::hex << selector;
    }
    EXPECT_EQ(OrrinStatus(mOrrin, 'extp', nullptr, 0), 4000);
    EXPECT_EQ(OrrinStatus(mOrrin, 'intp', nullptr, 0), 4000);
    EXPECT_EQ(OrrinStatus(mOrrin, 'done', nullptr, 0), 1);
    // discovery runs (nobody answers here) until it is aborted; meanwhile other commands are refused
    ASSERT_EQ(OrrinControl(mOrrin, 'sdst', (int32_t)kLoopback, 9, nullptr), 0);
    ASSERT_EQ(OrrinControl(mOrrin, 'disc', 0, 0, nullptr), 0);
    // One pass is enough to get the search going but not to end it, so the refusals below meet a
    // command in progress.
    HaldenIdleRun();
    EXPECT_EQ(OrrinStatus(mOrrin, 'idle', nullptr, 0), 0);
    EXPECT_EQ(OrrinControl(mOrrin, 'disc', 0, 0, nullptr), -1);
    EXPECT_EQ(OrrinControl(mOrrin, 'macr', 'upnp', 0, nullptr), -1);
    EXPECT_EQ(OrrinControl(mOrrin, 'abrt', 0, 0, nullptr), 0);
    // The abort takes effect within the call: no pump is needed before 'done' is 1, and no device
    // counts as discovered.
    EXPECT_EQ(OrrinStatus(mOrrin, 'done', nullptr, 0), 1);
    EXPECT_EQ(OrrinStatus(mOrrin, 'disc', nullptr, 0), 0);
    // the module is shared: a second create is the same module
    OrrinRefT* again = OrrinCreate();
    EXPECT_EQ(again, mOrrin);
    // Gives back only the extra reference; the fixture's own is still released in TearDown.
    OrrinDestroy(again);
}

TEST_F(OrrinTest, OversizedDescriptionEndsTheCommand) {
    Gateway gateway({"--huge"});
    pointAt(gateway);
    ASSERT_EQ(OrrinControl(mOrrin, 'macr', 'dscg', 0, nullptr), 0);
    ASSERT_TRUE(runUntilDone());
    // Compared for equality, not masked: the device was found, and no later step may have left a
    // flag. The failure ends the whole macro, so no SOAP call goes out.
    EXPECT_EQ(OrrinStatus(mOrrin, 'stat', nullptr, 0), ORRIN_STAT_DISCOVERED);
    EXPECT_EQ(OrrinStatus(mOrrin, 'lerr', nullptr, 0), -5); // larger than the receive buffer
    EXPECT_EQ(gateway.actions().size(), 0u);
}

TEST(OrrinParse, SsdpAnswers) {
    const std::string wan = "ST: urn:schemas-upnp-org:device:WANConnectionDevice:1\r\n";
    struct Case {
        std::string datagram;
        int found;
        std::string url;
        std::string base;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n" + wan + "LOCATION: http://10.0.0.1:5000/desc.xml\r\n\r\n", 1,
         "http://10.0.0.1:5000/desc.xml", "http://10.0.0.1:5000"},
        {"HTTP/1.1 200 OK\r\n" + wan + "location:\t http://gw/d\r\n", 1, "http://gw/d", "http://gw"},
        {"HTTP/1.1 200 OK\r\n" + wan + "Location: http://gw", 1, "http://gw", "http://gw"},
        {"NOTIFY * HTTP/1.1\r\n" + wan + "Location: http://gw/d\r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLocation: http://gw/d\r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\r\n" + wan + "\r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\r\n" + wan + "Location: \r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\r\n" + wan + "Location: http://gw/" + std::string(200, 'a') + "\r\n", 0, "", ""},
        {"HTTP/1.1 200 OK\r\n" + wan + "Location: http://" + std::string(70, 'h') + "/d\r\n", 0, "", ""},
    };
    for (const Case& c : cases) {
        char url[ORRIN_DESC_URL] = "";
        char base[ORRIN_URL_BASE] = "";
        // The length is passed along because a datagram has no terminator the parser could rely
        // on.
        EXPECT_EQ(OrrinSsdpParse(c.datagram.data(), (int32_t)c.datagram.size(), url, sizeof(url), base,
                                 sizeof(base)),
                  c.found)
            << c.datagram;
        // For a refused answer only the result counts; the contents of the two buffers are not
        // checked.
        if (c.found) {
            EXPECT_EQ(std::string(url), c.url);
            EXPECT_EQ(std::string(base), c.base);
        }
    }
}

TEST(OrrinParse, DescriptionsAndSoapAnswers) {
    // The wanted device sits two levels below the root, behind a sibling of another type, so the
    // parser has to search nested lists and pass over devices that do not match. Its first service
    // is of a type that must be skipped, leaving two of the three.
    const std::string nested =
        "<root><URLBase>http://gw:1/</URLBase><device><deviceType>IGD</deviceType><deviceList>"
        "<device><deviceType>other</deviceType></device>"
        "<device><deviceType>WAN</deviceType><deviceList><device><deviceType>urn:x:WANConnectionDevice:1</"
        "deviceType>"
        "<UDN>uuid:1</UDN><manufacturer>M</manufacturer><modelName>N</modelName><modelNumber>7</modelNumber>"
        "<serviceList>"
        "<service><serviceType>urn:x:WANCommonInterfaceConfig:1</serviceType><controlURL>/a</controlURL></"
        "service>"
        "<service><serviceType>urn:x:WANIPConnection:1</serviceType><controlURL>c1</controlURL>"
        "<SCPDURL>/s1</SCPDURL></service>"
        "<service><serviceType>urn:x:WANPPPConnection:1</serviceType><controlURL>HTTP://other/c2</controlURL>"
        "</service>"
        "</serviceList></device></deviceList></device></deviceList></device></root>";
    OrrinDeviceT device = {};
    ASSERT_EQ(OrrinDescriptionParse(nested.c_str(), &device), 0);
    EXPECT_STREQ(device.urlBase, "http://gw:1");
    EXPECT_STREQ(device.udn, "uuid:1");
    EXPECT_STREQ(device.name, "M N 7");
    // Fatal on mismatch, since the lines below index both services.
    ASSERT_EQ(device.serviceCount, 2);
    EXPECT_STREQ(device.services[0].controlUrl, "http://gw:1/c1");
    EXPECT_STREQ(device.services[0].descUrl, "http://gw:1/s1");
    EXPECT_STREQ(device.services[1].controlUrl, "HTTP://other/c2");
    OrrinDeviceT none = {};
    EXPECT_EQ(OrrinDescriptionParse("<root><device><deviceType>IGD</deviceType></device></root>", &none), -1);
    // Text that breaks off inside an element fails, even though the type it was about to give is
    // the right one.
    EXPECT_EQ(OrrinDescriptionParse("<root><device><deviceType>WANConnectionDevice", &none), -1);

    const std::string head = "<s:Envelope xmlns:s=\"e\"><s:Body>";
    const std::string tail = "</s:Body></s:Envelope>";
    // Left uninitialised and reused for the calls below, so the parser has to reset it each time.
    // The 725 from one answer must be back to 0 after the next, which is not XML.
    OrrinReplyT reply;
    EXPECT_EQ(OrrinSoapReplyParse((head +
                                   "<u:GetExternalIPAddressResponse><NewExternalIPAddress>1.2.3.4"
                                   "</NewExternalIPAddress></u:GetExternalIPAddressResponse>" +
                                   tail)
                                      .c_str(),
                                  200, &reply),
              0);
    EXPECT_EQ(reply.externalAddress, 0x01020304u);
    EXPECT_EQ(OrrinSoapReplyParse((head +
                                   "<s:Fault><detail><UPnPError xmlns=\"u\"><errorCode>725</errorCode>"
                                   "</UPnPError></detail></s:Fault>" +
                                   tail)
                                      .c_str(),
                                  500, &reply),
              -1);
    EXPECT_EQ(reply.upnpError, 725);
    EXPECT_EQ(OrrinSoapReplyParse("not xml", 500, &reply), -1);
    EXPECT_EQ(reply.upnpError, 0);
    // One bad field does not spoil the answer: port 99999 exceeds 65535 and is reported as 0, not
    // wrapped to 34463, while the call still returns 0 and the other fields are filled in.
    EXPECT_EQ(
        OrrinSoapReplyParse((head +
                             "<u:GetSpecificPortMappingEntryResponse><NewInternalPort>99999</NewInternalPort>"
                             "<NewInternalClient>10.0.0.2</NewInternalClient><NewEnabled>1</NewEnabled>"
                             "<NewPortMappingDescription>" +
                             std::string(100, 'd') +
                             "</NewPortMappingDescription></u:GetSpecificPortMappingEntryResponse>" + tail)
                                .c_str(),
                            200, &reply),
        0);
    EXPECT_EQ(reply.entryFound, 1);
    EXPECT_EQ(reply.internalPort, 0); // out of range
    EXPECT_EQ(reply.internalClient, 0x0A000002u);
    // An overlong description is cut to fit with its terminator, unlike an overlong URL in a
    // search answer, which is refused.
    EXPECT_EQ(std::string(reply.description), std::string(ORRIN_MAPPING_DESC - 1, 'd'));
    EXPECT_EQ(OrrinSoapReplyParse("", 404, &reply), -1);
}

} // namespace
