/*
 * Tests a registry of shared, reference-counted records whose root is found through an environment
 * variable named after the process id. Each OSGlobalModule on the stack plays a separate module:
 * it attaches to the published root, or creates one if none is there, and detaches at shutdown,
 * where the last to leave removes the variable. Attach counts on the root and reference counts on
 * records are separate, so releasing a record does not detach a module. The environment outlives a
 * test, so the fixture clears the variable first.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/registry/OSGlobalRegistry.h"

using namespace Vey::StdC;

namespace {

// The node has to stay the first member, because a node pointer is cast back to Payload to reach
// the value.
struct Payload {
    OSGlobalNode node;
    int value = 0;
};

// Static storage keeps the nodes valid while the registry links them. The factory hands out the
// four slots in turn.
Payload gStorage[4];
int gFactoryCalls = 0;

// Sets only the payload. The id and the reference count that the tests look for afterwards come
// from the registry.
OSGlobalNode* makeRecord(void* /*root*/) {
    Payload& p = gStorage[gFactoryCalls++ % 4];
    p.value = 42;
    return &p.node;
}

std::string variableName() {
    char name[32];
    detail::registryName(static_cast<uint32_t>(getpid()), name);
    return name;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value left by an earlier test could otherwise be taken for the address of a live root.
        unsetenv(variableName().c_str());
        gFactoryCalls = 0;
    }
};

} // namespace

TEST(RegistryName, ProcessIdAsEightHexDigits) {
    char name[32];
    detail::registryName(0x1a2b, name);
    EXPECT_STREQ("SingleMgrMutex00001a2b", name);
}

TEST_F(RegistryTest, TwoModulesShareOneRootPublishedInTheEnvironment) {
    detail::OSGlobalModule first;
    detail::OSGlobalModule second;
    ASSERT_TRUE(detail::initOSGlobalRegistry(first));
    const char* value = std::getenv(variableName().c_str());
    ASSERT_NE(nullptr, value);
    // The variable holds the root's address as hexadecimal text, which is how a second module
    // finds it.
    EXPECT_EQ(std::strtoull(value, nullptr, 16), reinterpret_cast<uintptr_t>(first.root.load()));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(first.root.load()) % 16);
    // A second attach of the same module changes nothing.
    ASSERT_TRUE(detail::initOSGlobalRegistry(first));
    // The repeated call adds no attach, so a single shutdown balances both.
    EXPECT_EQ(1, detail::rootAttachCount(first.root.load()));

    ASSERT_TRUE(detail::initOSGlobalRegistry(second));
    EXPECT_EQ(first.root.load(), second.root.load());
    EXPECT_EQ(2, detail::rootAttachCount(first.root.load()));

    // The first module leaving keeps the registry (and its variable) for the second.
    detail::shutdownOSGlobalRegistry(first);
    EXPECT_EQ(nullptr, first.root.load());
    EXPECT_NE(nullptr, std::getenv(variableName().c_str()));
    EXPECT_EQ(1, detail::rootAttachCount(second.root.load()));
    detail::shutdownOSGlobalRegistry(second);
    EXPECT_EQ(nullptr, std::getenv(variableName().c_str()));
}

TEST_F(RegistryTest, RecordsAreSharedCountedAndUnlinkedAtTheLastRelease) {
    detail::OSGlobalModule a;
    detail::OSGlobalModule b;
    // Unknown id without a factory: nothing is created.
    EXPECT_EQ(nullptr, detail::getOSGlobalObject(a, 7, nullptr));
    EXPECT_EQ(0, detail::listedRecordCount(a.root.load()));

    OSGlobalNode* r1 = detail::getOSGlobalObject(a, 7, &makeRecord);
    // Module b was not initialised explicitly: the lookup attaches it. It finds the record by its
    // id and adds a reference, so the factory is not run again.
    OSGlobalNode* r2 = detail::getOSGlobalObject(b, 7, &makeRecord);
    ASSERT_NE(nullptr, r1);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(1, gFactoryCalls);
    EXPECT_EQ(7u, r1->id);
    EXPECT_EQ(2, r1->refCount.load());
    EXPECT_EQ(42, reinterpret_cast<Payload*>(r1)->value);
    OSGlobalNode* other = detail::getOSGlobalObject(a, 8, &makeRecord);
    EXPECT_EQ(2, detail::listedRecordCount(a.root.load()));

    // False means that references remain. The release that drops the last one returns true and
    // unlinks the record, leaving only id 8 listed.
    EXPECT_FALSE(detail::releaseOSGlobalObject(b, r2));
    EXPECT_TRUE(detail::releaseOSGlobalObject(a, r1));
    EXPECT_EQ(1, detail::listedRecordCount(a.root.load()));
    // Module b keeps its attach until it shuts down.
    EXPECT_NE(nullptr, b.root.load());
    detail::shutdownOSGlobalRegistry(b);
    EXPECT_EQ(nullptr, b.root.load());
    EXPECT_TRUE(detail::releaseOSGlobalObject(a, other));
    // Module a still holds its attach.
    EXPECT_NE(nullptr, a.root.load());
    detail::shutdownOSGlobalRegistry(a);
    EXPECT_EQ(nullptr, a.root.load());
    EXPECT_EQ(nullptr, std::getenv(variableName().c_str()));
}

TEST_F(RegistryTest, MalformedVariableValuesAreIgnored) {
    // An empty value, text that is not hexadecimal, and more digits than an address can have. The
    // attach count of 1 shows that a new root was made.
    for (const char* bad : {"", "zz", "0123456789abcdef0123456789abcdef"}) {
        SCOPED_TRACE(bad);
        setenv(variableName().c_str(), bad, 1);
        detail::OSGlobalModule module;
        ASSERT_TRUE(detail::initOSGlobalRegistry(module));
        EXPECT_EQ(1, detail::rootAttachCount(module.root.load()));
        detail::shutdownOSGlobalRegistry(module);
    }
}

TEST_F(RegistryTest, ProcessModuleAttachesAndDetaches) {
    ASSERT_TRUE(InitOSGlobalRegistry());
    OSGlobalNode* r = GetOSGlobalObject(99, &makeRecord);
    ASSERT_NE(nullptr, r);
    // Without a factory the call can still find an existing record. It adds a reference too, so
    // two releases are needed below.
    EXPECT_EQ(r, GetOSGlobalObject(99, nullptr));
    EXPECT_FALSE(ReleaseOSGlobalObject(r));
    EXPECT_TRUE(ReleaseOSGlobalObject(r));
    ShutdownOSGlobalRegistry();
    EXPECT_EQ(nullptr, std::getenv(variableName().c_str()));
}
