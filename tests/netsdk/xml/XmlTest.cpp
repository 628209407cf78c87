// The XML reader over device descriptions, SOAP answers and certificate lists.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netsdk/xml/xml.h"

namespace {

// The prolog is awkward on purpose for a reader: the comment holds a lone apostrophe, and the
// DOCTYPE has a nested declaration with its own '<' and '>'. Two device elements follow, and only
// the second has onlySecond, which shows whether a search backs up after a failed match.
const char* const kDevice = R"(<?xml version="1.0"?>
<!-- a gateway's description -->
<!DOCTYPE root [ <!ENTITY x "y"> ]>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <URLBase>http://192.168.1.1:5000</URLBase>
  <device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
    <friendlyName> Home &amp; Office &lt;Router&gt; </friendlyName>
    <empty/>
    <serviceList>
      <service><serviceType>urn:WANIPConnection:1</serviceType></service>
    </serviceList>
  </device>
  <device><deviceType>second</deviceType><onlySecond>2</onlySecond></device>
</root>)";

// The outer elements carry the prefix s: while UPnPError uses a default namespace, so one path has
// to mix prefixed and plain names.
const char* const kFault = R"(<?xml version="1.0"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="x">
 <s:Body>
  <s:Fault>
   <faultcode>s:Client</faultcode>
   <detail>
    <UPnPError xmlns="urn:schemas-upnp-org:control-1-0">
     <errorCode>718</errorCode>
     <errorDescription>ConflictInMappingEntry</errorDescription>
    </UPnPError>
   </detail>
  </s:Fault>
 </s:Body>
</s:Envelope>)";

// The outer and inner elements share one name, so a search must keep the levels apart. The third
// entry has a single-quoted and an unquoted attribute value.
const char* const kCertList = R"(<cacertificate>
 <certificatelist>
  <certificatelist enc="base64">QUJD</certificatelist>
  <other/>
  <certificatelist>second</certificatelist>
  <certificatelist enc='none' note=bare>third</certificatelist>
 </certificatelist>
</cacertificate>)";

// The string is built from the returned length, not from the NUL, so a wrong length fails the
// comparison. A negative length shows up as "(none)", which keeps it apart from an empty string.
std::string content(const char* element, const char* fallback = "(default)", int32_t size = 256) {
    std::vector<char> buffer(static_cast<size_t>(size));
    int32_t length = XmlContentGetString(element, buffer.data(), size, fallback);
    return length < 0 ? "(none)" : std::string(buffer.data(), static_cast<size_t>(length));
}

// Works like content() for attribute values, with room for 63 characters and the NUL.
std::string attribute(const char* element, const char* name, const char* fallback = "(default)") {
    char buffer[64];
    int32_t length = XmlAttribGetString(element, name, buffer, sizeof(buffer), fallback);
    return length < 0 ? "(none)" : std::string(buffer, static_cast<size_t>(length));
}

TEST(Xml, PathsFindElements) {
    struct Case {
        const char* document;
        const char* path;
        const char* expected; // content of the element found, nullptr = not found
    };
    // Steps are parted by dots and each one matches a direct child. The "%*:" form accepts
    // whatever prefix the element has, so "%*:Envelope" finds s:Envelope, while "x:Envelope" does
    // not.
    const Case cases[] = {
        {kDevice, "root.device.deviceType", "urn:schemas-upnp-org:device:InternetGatewayDevice:1"},
        {kDevice, "root.URLBase", "http://192.168.1.1:5000"},
        {kDevice, "root.specVersion.minor", "0"},
        {kDevice, "root.device.serviceList.service.serviceType", "urn:WANIPConnection:1"},
        {kDevice, "root.missing", nullptr},
        {kDevice, "root.device.empty.child", nullptr}, // a self-closing element has no children
        {kDevice, "root.dev", nullptr},                // names must end together
        {kDevice, "root.device.serviceType", nullptr}, // not a direct child
        // the first device matches: a second one with the rest of the path is not tried
        {kDevice, "root.device.onlySecond", nullptr},
        {kFault, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode", "718"},
        {kFault, "s:Envelope.s:Body.s:Fault.faultcode", "s:Client"},
        {kFault, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorDescription", "ConflictInMappingEntry"},
        {kFault, "x:Envelope.%*:Body", nullptr},
        {kCertList, "cacertificate.certificatelist.certificatelist", "QUJD"},
    };
    for (const Case& c : cases) {
        const char* found = XmlFind(c.document, c.path);
        if (c.expected == nullptr) {
            EXPECT_EQ(found, nullptr) << c.path;
        } else {
            ASSERT_NE(found, nullptr) << c.path;
            // Comparing the content, not just the pointer against null, catches a search that
            // stops at a wrong element.
            EXPECT_EQ(content(found), c.expected) << c.path;
        }
    }
    // A path ending with '.' gives the content position; a leading '.' searches the children.
    const char* device = XmlFind(kDevice, "root.device");
    ASSERT_NE(device, nullptr);
    const char* inside = XmlFind(kDevice, "root.device.");
    ASSERT_NE(inside, nullptr);
    // The device tag has no attributes, so the first '>' after its start closes the tag and the
    // content begins one character later.
    EXPECT_EQ(inside, std::strchr(device, '>') + 1);
    EXPECT_EQ(content(XmlFind(device, ".friendlyName")), "Home & Office <Router>");
    // The document has a second device, but it is a sibling. A leading dot looks only inside the
    // element given.
    EXPECT_EQ(XmlFind(device, ".device"), nullptr);
}

TEST(Xml, NextVisitsSiblingsOfTheSameName) {
    const char* first = XmlFind(kCertList, "cacertificate.certificatelist.certificatelist");
    std::vector<std::string> seen;
    // The limit of 10 ends the loop if XmlNext ever kept returning elements, so the test would
    // fail instead of hanging.
    for (const char* e = first; e != nullptr && seen.size() < 10; e = XmlNext(e)) {
        seen.push_back(content(e));
    }
    // The <other/> element between the first two is passed over, and the walk stops at the end of
    // the parent.
    EXPECT_EQ(seen, (std::vector<std::string>{"QUJD", "second", "third"}));
    const char* device = XmlFind(kDevice, "root.device");
    const char* second = XmlNext(device);
    ASSERT_NE(second, nullptr);
    // The first device has a deviceType too, so this content proves that the step really moved to
    // the second one.
    EXPECT_EQ(content(XmlFind(second, ".deviceType")), "second");
    EXPECT_EQ(XmlNext(second), nullptr);
}

TEST(Xml, ContentAndEntities) {
    struct Case {
        const char* document;
        const char* expected;
    };
    // An element without content, like <a/>, takes the fallback, while <a></a> has content that is
    // empty and gives "". For the numeric entities, 0x141 is 321, and 321 - 256 = 65, which is
    // 'A'.
    const Case cases[] = {
        {"<a> a &lt; b </a>", "a < b"},
        {"<a> <![CDATA[ x &lt; <y> ]]></a>", " x &lt; <y>"}, // raw, trailing blanks removed
        {"<a/>", "(default)"},
        {"<a></a>", ""},
        {"<a>&#x41;&#65;&#x141;</a>", "AAA"},     // one byte each: modulo 256
        {"<a>&amp&quot;&apos;&gt;</a>", "&\"'>"}, // the ';' is optional
        {"<a>&unknown;x</a>", "~unknown;x"},      // '~' and only the '&' consumed
        {"<a>&#;&#x;</a>", "~#;~#x;"},
        {"<a>tail\r\n\t </a>", "tail"},
        {"<a>unterminated", "unterminated"},
        {"<a", "(default)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(content(c.document), c.expected) << c.document;
    }
    // Without a fallback there is nothing to copy, so the call returns a negative length.
    EXPECT_EQ(content("<a/>", nullptr), "(none)");
    EXPECT_EQ(content(nullptr), "(default)");
    EXPECT_EQ(content("<a>abcdef</a>", nullptr, 4), "abc"); // size - 1 characters
    char one[1];
    // One byte has room for the NUL only: the result is an empty string of length 0, not an error
    // and not the fallback.
    EXPECT_EQ(XmlContentGetString("<a>x</a>", one, 1, "d"), 0);
    // A null buffer or a size of 0 is refused with -1, even though the element has content and a
    // fallback is given.
    EXPECT_EQ(XmlContentGetString("<a>x</a>", nullptr, 8, "d"), -1);
    EXPECT_EQ(XmlContentGetString("<a>x</a>", one, 0, "d"), -1);
}

TEST(Xml, NumbersAndAddresses) {
    struct IntCase {
        const char* document;
        int64_t expected;
    };
    // Signs may be repeated, as "+-42" shows. Unlike the string call, an empty element such as
    // <a></a> counts as having no number and gives the fallback 99.
    const IntCase ints[] = {
        {"<a>+-42</a>", -42},
        {"<a> 17 </a>", 17},
        {"<a/>", 99},
        {"<a></a>", 99},
        {"<a>9223372036854775807</a>", INT64_MAX},
        {"<a>99999999999999999999999</a>", INT64_MAX}, // saturates instead of overflowing
        {"<a>-9223372036854775808</a>", INT64_MIN},
        {"<a>-99999999999999999999999</a>", INT64_MIN},
    };
    for (const IntCase& c : ints) {
        EXPECT_EQ(XmlContentGetInteger(c.document, 99), c.expected) << c.document;
    }
    struct AddressCase {
        const char* document;
        uint32_t expected;
    };
    const AddressCase addresses[] = {
        {"<ip>192.168.1.254</ip>", 0xC0A801FEu},
        {"<ip> 10.0.0.1 </ip>", 0x0A000001u},
        {"<ip>10.0.0</ip>", 7u},
        {"<ip>10.0.0.256</ip>", 7u},
        {"<ip>10.0.0.1.5</ip>", 7u},
        {"<ip/>", 7u},
    };
    for (const AddressCase& c : addresses) {
        EXPECT_EQ(XmlContentGetAddress(c.document, 7u), c.expected) << c.document;
    }
}

TEST(Xml, Attributes) {
    const char* list = XmlFind(kCertList, "cacertificate.certificatelist.certificatelist");
    EXPECT_EQ(attribute(list, "enc"), "base64");
    EXPECT_EQ(attribute(list, "missing"), "(default)");
    EXPECT_EQ(attribute(list, "missing", nullptr), "(none)");
    // Two steps from the first entry lead to the one with the single-quoted and the bare value.
    const char* third = XmlNext(XmlNext(list));
    EXPECT_EQ(attribute(third, "enc"), "none");
    EXPECT_EQ(attribute(third, "note"), "bare");
    // Blanks around '=' are allowed, and entities are decoded as they are in content.
    EXPECT_EQ(attribute("<a b = \"x &amp; y\" c='2'/>", "b"), "x & y");
    EXPECT_EQ(attribute("<a b = \"x &amp; y\" c='2'/>", "c"), "2");
    // An attribute without a value must not swallow the name that follows it.
    EXPECT_EQ(attribute("<a flag b=1>", "b"), "1");
    // Names are compared whole, so bb is not taken for b.
    EXPECT_EQ(attribute("<a bb=1 b=2>", "b"), "2");
    // A value whose closing quote is missing runs to the end of the text.
    EXPECT_EQ(attribute("<a b=\"unterminated", "b"), "unterminated");
    EXPECT_EQ(XmlAttrFind("<a b=1>", nullptr), nullptr);
    EXPECT_EQ(XmlAttrFind("not an element", "b"), nullptr);
}

TEST(Xml, SkipPassesWholeElements) {
    // Starts at a value that the checks below never expect, so a call that left it unset would be
    // noticed.
    int32_t completed = -1;
    // The CDATA section contains "</a>" and the comment contains "<x>". Counting either as a tag
    // would end the element too early or never. The blanks after </a> are skipped as well.
    const char* doc = "<a><b/><![CDATA[</a>]]><!-- <x> --><c>t</c></a>  <next/>";
    const char* after = XmlSkip(doc, &completed);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(std::string(after), "<next/>");
    EXPECT_EQ(completed, 1);
    // Null alone is ambiguous: it is returned both for an element cut short and for one with
    // nothing after it. The completed flag tells them apart, 0 here and 1 for "<a/>" below.
    EXPECT_EQ(XmlSkip("<a><b></b>", &completed), nullptr); // the text ends inside <a>
    EXPECT_EQ(completed, 0);
    EXPECT_EQ(XmlSkip("<a/>", &completed), nullptr); // nothing follows
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(XmlSkip("text", &completed), nullptr);
    // The processing instruction and the blank after it are passed over to reach the first real
    // element.
    EXPECT_EQ(XmlSkipElement("<?pi x?> <a/>"), std::string("<a/>"));
}

// Every prefix of every document, each in an exact-size heap buffer: no read goes past the NUL.
TEST(Xml, TruncatedDocumentsAreReadWithinTheirLength) {
    // One path for each document, and one ending in a dot to reach the content position as well.
    const char* paths[] = {"root.device.deviceType",
                           "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError.errorCode",
                           "cacertificate.certificatelist.certificatelist", "root.device."};
    for (const char* doc : {kDevice, kFault, kCertList}) {
        size_t full = std::strlen(doc);
        // Runs from the empty text to the whole document, both included.
        for (size_t cut = 0; cut <= full; ++cut) {
            // There are no expectations in this loop. A read past the end shows up as a crash or
            // under a memory checker, which needs the buffer to end right at the NUL.
            std::unique_ptr<char[]> text(new char[cut + 1]);
            std::memcpy(text.get(), doc, cut);
            text[cut] = '\0';
            for (const char* path : paths) {
                const char* found = XmlFind(text.get(), path);
                // The path with the trailing dot may return text or the final NUL instead of a
                // tag, so the element calls are made only at a '<'.
                if (found != nullptr && *found == '<') {
                    // Shorter than the full deviceType text, so copying into a buffer that is too
                    // small is exercised too.
                    char buffer[32];
                    (void)XmlContentGetString(found, buffer, sizeof(buffer), "");
                    (void)XmlContentGetInteger(found, 0);
                    (void)XmlContentGetAddress(found, 0);
                    (void)XmlAttribGetString(found, "enc", buffer, sizeof(buffer), "");
                    for (const char* e = found; e != nullptr; e = XmlNext(e)) {
                    }
                }
            }
            // Each round goes on from where the skipped element ended, and stops when nothing
            // follows or the text ends inside an element.
            for (const char* p = std::strchr(text.get(), '<'); p != nullptr;) {
                int32_t completed = 0;
                const char* next = XmlSkip(p, &completed);
                p = next != nullptr ? std::strchr(next, '<') : nullptr;
            }
        }
    }
}

} // namespace
