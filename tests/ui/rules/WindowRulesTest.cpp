/*
 * Checks the window geometry rules on plain numbers, with no window or display: which part of a
 * window a point hits, the pixel step for a scale ratio, and how a dragged rectangle is rounded to
 * that step. The hit tests share one window, frame and caption bar, so a change to those constants
 * moves the expected edges of the whole table.
 */
#include <gtest/gtest.h>

#include "ui/windowing/WindowRules.h"

namespace rules = vyx::services::windowing::rules;
using rules::HitTestCode;
using rules::SizingEdge;

namespace {

// A 600 x 400 window at (100, 50); frame 4 x 4 (top and bottom bands 14 high); caption bar 30
// high, draggable from 10 to 500 device-independent pixels.
const rules::NativeRect kWindow{100, 50, 700, 450};
const rules::FrameMetrics kMetrics{4, 4, 23};
const rules::CaptionBar kCaption{30, 10, 500};

} // namespace

TEST(HitTest, CodesByPosition) {
    struct Case {
        int x, y;
        double ratio;
        bool resizable;
        HitTestCode expected;
    };
    // The points sit on both sides of each limit. The top band ends at 50 + 14 = 64, so 63 is Top
    // and 64 is Caption; the bottom band starts at 450 - 14 = 436 and the right one at 700 - 4 =
    // 696. With ratio 2 the caption reaches 50 + 30 * 2 = 110, so 109 is still inside.
    const Case cases[] = {
        {101, 51, 1.0, true, HitTestCode::TopLeft},
        {699, 51, 1.0, true, HitTestCode::TopRight},
        {696, 63, 1.0, true, HitTestCode::TopRight},
        {300, 63, 1.0, true, HitTestCode::Top},
        {300, 64, 1.0, true, HitTestCode::Caption},
        {101, 449, 1.0, true, HitTestCode::BottomLeft},
        {699, 436, 1.0, true, HitTestCode::BottomRight},
        {300, 436, 1.0, true, HitTestCode::Bottom},
        {300, 435, 1.0, true, HitTestCode::Client},
        {103, 200, 1.0, true, HitTestCode::Left},
        {104, 70, 1.0, true, HitTestCode::Client},  // left of the drag bounds (left + f + 10 = 114)
        {114, 70, 1.0, true, HitTestCode::Caption}, // the lower bound is inside
        {604, 70, 1.0, true, HitTestCode::Caption}, // left + f + 500: the upper bound is inside
        {605, 70, 1.0, true, HitTestCode::Client},
        {696, 200, 1.0, true, HitTestCode::Right},
        {300, 79, 1.0, true, HitTestCode::Caption},
        {300, 80, 1.0, true, HitTestCode::Client},   // top + 30 is no longer in the caption
        {300, 109, 2.0, true, HitTestCode::Caption}, // the caption scales with the ratio
        {300, 109, 1.0, true, HitTestCode::Client},
        // A fixed-size window answers border on every edge band.
        {101, 51, 1.0, false, HitTestCode::Border},
        {300, 63, 1.0, false, HitTestCode::Border},
        {699, 436, 1.0, false, HitTestCode::Border},
        {103, 200, 1.0, false, HitTestCode::Border},
        {696, 200, 1.0, false, HitTestCode::Border},
        {300, 70, 1.0, false, HitTestCode::Caption},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::hitTest(c.x, c.y, kWindow, kMetrics, c.ratio, c.resizable, kCaption), c.expected)
            << "at " << c.x << "," << c.y << " ratio " << c.ratio << " resizable " << c.resizable;
    }
}

TEST(HitTest, NoCaptionBarIsClient) {
    // A default caption bar has no draggable area, so a point that kCaption would turn into
    // Caption falls through to Client.
    EXPECT_EQ(rules::hitTest(300, 70, kWindow, kMetrics, 1.0, true, rules::CaptionBar{}),
              HitTestCode::Client);
}

TEST(ResizeStep, SmallestWholeMultipleOfTheRatio) {
    // The step is the ratio times the smallest factor that makes it whole: 1.25 * 4 = 5, 1.5 * 2 =
    // 3. The ratios 1.3, 0 and -1 fall back to 1.
    const struct {
        float ratio;
        int step;
    } cases[] = {{1.0F, 1}, {1.25F, 5}, {1.5F, 3}, {2.0F, 2}, {1.75F, 7}, {1.3F, 1}, {0.0F, 1}, {-1.0F, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(rules::resizeStep(c.ratio), c.step) << c.ratio;
    }
}

TEST(SnapSizingRect, MovesOnlyTheDraggedEdges) {
    const rules::NativeRect proposed{10, 20, 111, 220}; // 101 x 200
    struct Case {
        SizingEdge edge;
        int step;
        rules::NativeRect expected;
    };
    // Half a step is added before rounding, so a size that is already a multiple still grows:
    // height 200 becomes 205 with step 5, and width 101 becomes 102 with step 1. The edge opposite
    // the dragged one stays, so Left moves to 111 - 105 = 6 and Right to 10 + 105 = 115.
    const Case cases[] = {
        // 5 * roundf(103.5 / 5) = 105; 5 * roundf(202.5 / 5) = 205
        {SizingEdge::Right, 5, {10, 20, 115, 220}},     {SizingEdge::Left, 5, {6, 20, 111, 220}},
        {SizingEdge::Top, 5, {10, 15, 111, 220}},       {SizingEdge::Bottom, 5, {10, 20, 111, 225}},
        {SizingEdge::TopLeft, 5, {6, 15, 111, 220}},    {SizingEdge::TopRight, 5, {10, 15, 115, 220}},
        {SizingEdge::BottomLeft, 5, {6, 20, 111, 225}}, {SizingEdge::BottomRight, 5, {10, 20, 115, 225}},
        {SizingEdge::Right, 3, {10, 20, 112, 220}},     {SizingEdge::Right, 1, {10, 20, 112, 220}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rules::snapSizingRect(proposed, c.edge, c.step), c.expected) << static_cast<int>(c.edge);
    }
}
