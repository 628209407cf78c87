/*
 * Feeds JSON text straight to BigStoreIdMapper::indexDocument() and checks the lookups, with no
 * download involved. The map is static state shared by all tests, so the fixture clears it after
 * each one and the loop over malformed bodies clears it after each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect/offers/BigStoreIdMapper.h"

namespace {

using vyx::apps::BigStoreIdMapper;
using vyx::apps::OfferRecord;

class OfferMap : public ::testing::Test {
protected:
    void TearDown() override { BigStoreIdMapper::clear(); }
};

TEST_F(OfferMap, LooksUpByProductIdAndSlugWithTheFirstRecordWinning) {
    EXPECT_TRUE(BigStoreIdMapper::indexDocument(R"({"offers":[
        {"pallackId":"A","microsoftId":"M","gameSlug":"s","extra":1},
        {"pallackId":"B","microsoftId":"M","gameSlug":"t"},
        {"pallackId":"C","microsoftId":"N","gameSlug":"s"}]})"));
    // A and B share the product id "M", and the earlier A wins. Ids are matched by case, so "m"
    // finds nothing.
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId("M"), (OfferRecord{"A", "M", "s"}));
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId("m"), OfferRecord{});
    EXPECT_EQ(BigStoreIdMapper::findByGameSlug("t"), (OfferRecord{"B", "M", "t"}));
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId("N"), (OfferRecord{"C", "N", "s"}));
    // C is missing here because A already holds its slug "s", though C is still found by its own
    // product id "N".
    EXPECT_EQ(BigStoreIdMapper::allOffers(), (std::vector<OfferRecord>{{"A", "M", "s"}, {"B", "M", "t"}}));
    BigStoreIdMapper::clear();
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId("M"), OfferRecord{});
    EXPECT_TRUE(BigStoreIdMapper::allOffers().empty());
}

TEST_F(OfferMap, MalformedDocumentsLeaveTheMapEmptyWithoutThrowing) {
    struct Case {
        std::string body;
        bool wellFormed;
        size_t records;
    };
    // The result and the map are separate: in the case with one record, the entry whose id is the
    // number 7 is dropped and makes the result false, while "M" is still indexed. The 100000 open
    // brackets check that deep nesting is turned down without a crash. A document without offers
    // is well formed and gives 0 records.
    const std::vector<Case> cases = {
        {"{}", true, 0},
        {R"({"offers":[]})", true, 0},
        {"not json {", false, 0},
        {"[1,2,3]", false, 0},
        {R"({"offers":{"a":1}})", false, 0},
        {R"({"offers":[1, "x", null]})", false, 0},
        {R"({"offers":[{"microsoftId":7,"gameSlug":"s"}, {"microsoftId":"M"}]})", false, 1},
        {std::string(100000, '['), false, 0},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_NO_THROW(ok = BigStoreIdMapper::indexDocument(c.body)) << c.body.substr(0, 40);
        EXPECT_EQ(ok, c.wellFormed) << c.body.substr(0, 40);
        EXPECT_EQ(BigStoreIdMapper::allOffers().size(), c.records) << c.body.substr(0, 40);
        BigStoreIdMapper::clear();
    }
    // A missing member reads as empty and is indexed under the empty key.
    EXPECT_TRUE(BigStoreIdMapper::indexDocument(R"({"offers":[{"pallackId":"A"}]})"));
    EXPECT_EQ(BigStoreIdMapper::findByMicrosoftId(""), (OfferRecord{"A", "", ""}));
}

} // namespace
