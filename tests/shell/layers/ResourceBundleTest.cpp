/*
 * Builds one small encrypted resource bundle, damages copies of its plain bytes in one way each,
 * seals every copy again with the same key, and checks whether registration takes or refuses it.
 * The key has to be set before the first registration. Each copy gets its own file and resource
 * root, so the certificate opened at the end can only come from that copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include <QFile>

#include "BundleMaker.h"
#include "foundation/strings/StringUtils.h"
#include "shell/config/ResourceBundles.h"
#include "support/RecordingLogger.h"

using namespace vyx::apps;

namespace {

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kIvHex = "f0e0d0c0b0a090807060504030201000";

// Reads four bytes, most significant first, so 00 00 01 02 gives 258. The caller must make sure
// that at + 3 lies inside the string.
uint32_t readBig(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Without the cast a signed char such as 0xFF would widen to 0xFFFFFFFF and overwrite the
        // bits already collected above it.
        value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    }
    return value;
}

void writeBig(std::string& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
}

// A decrypted bundle whose offsets point outside its bytes or back up its tree is refused before
// the resource system reads it (which trusts every offset); the intact one still registers.
TEST(ResourceBundle, MalformedLayoutIsRefusedBeforeRegistration) {
    vyx::test::RecordingLogger logger;
    vyx::test::TempDir dir;
    ASSERT_TRUE(
        setResourceBundleKey(vyx::foundation::hexDecode(kKeyHex), vyx::foundation::hexDecode(kIvHex)));
    ASSERT_FALSE(
        vyx::test::makeEncryptedBundle(dir, "b", {{"a.crt", "certificate"}}, kKeyHex, kIvHex).empty());
    const std::string intact = vyx::test::readText(dir.file("b.rcc"));
    ASSERT_GT(intact.size(), 24u);
    const size_t tree = readBig(intact, 8);
    const size_t child = tree + 22; // the root's only child: the file

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        bool accepted;
    };
    // Byte 4 of the bundle holds the version, 8 the tree offset and 12 the data offset. The root
    // keeps its child count at +6 and its first child at +10, where a file node keeps its data
    // offset. The data size case adds the start of the data section and the file's offset in it to
    // reach the length stored ahead of the content.
    const Case cases[] = {
        {"intact", [](std::string&) {}, true},
        {"children beyond the tree", [&](std::string& b) { writeBig(b, tree + 10, 0x7FFFFFF0); }, false},
        {"child count beyond the tree", [&](std::string& b) { writeBig(b, tree + 6, 0x00FFFFFF); }, false},
        {"child is the root", [&](std::string& b) { writeBig(b, tree + 10, 0); }, false},
        {"name beyond the bytes", [&](std::string& b) { writeBig(b, child, 0x7FFFFFF0); }, false},
        {"data beyond the bytes", [&](std::string& b) { writeBig(b, child + 10, 0x7FFFFFF0); }, false},
        {"data size beyond the bytes",
         [&](std::string& b) { writeBig(b, readBig(b, 12) + readBig(b, child + 10), 0x7FFFFFF0); }, false},
        {"tree beyond the bytes", [&](std::string& b) { writeBig(b, 8, 0x7FFFFFF0); }, false},
        {"cut short", [&](std::string& b) { b.resize(tree + 10); }, false},
        {"unknown version", [&](std::string& b) { writeBig(b, 4, 9); }, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string bytes = intact;
        c.damage(bytes);
        const std::string plain = dir.file("case" + std::to_string(index) + ".rcc");
        const std::string sealed = plain + ".enc";
        std::ofstream(plain, std::ios::binary) << bytes;
        ASSERT_TRUE(vyx::test::runQuietly("openssl enc -aes-256-cbc -K " + kKeyHex + " -iv " + kIvHex +
                                          " -in '" + plain + "' -out '" + sealed + "'"));
        const std::string root = "/case" + std::to_string(index++);
        EXPECT_EQ(registerEncryptedResource({sealed, root}), c.accepted) << c.name;
        // What start-up does next: read every certificate of the bundles.
        (void)loadResourceCertificates();
        // A refused copy must leave nothing behind under its root, so open has to fail just where
        // registration did.
        QFile file(QString::fromStdString(":" + root + "/a.crt"));
        EXPECT_EQ(file.open(QIODevice::ReadOnly), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(file.readAll().toStdString(), "certificate");
        }
    }
    unregisterEncryptedResources();
}

} // namespace
