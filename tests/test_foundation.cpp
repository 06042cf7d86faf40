// The shared helpers and the simulated clock everything else is tested on.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "engine/NumberFormat.h"
#include "fakes/FakeClock.h"
#include "support/CommaLocale.h"

using engine::FormatNumber;

// The tests compare texts as UTF-8 bytes too: built in another character set,
// "Buffering\u2026" here would match a wrongly built engine's text.
static_assert(sizeof("\u2026") == 4 && "\u2026"[0] == '\xE2', "narrow string literals must be UTF-8");

struct NumberCase {
    double value;
    int decimals;
    const char* text;
};

const NumberCase kNumberCases[] = {
    {15.0, 0, "15"},     {2.04, 1, "2.0"},     {0.5, 1, "0.5"},      {0.0, 1, "0.0"},
    {-0.04, 1, "0.0"},   {-1.25, 2, "-1.25"},  {0.3456, 3, "0.346"}, {1234567.0, 0, "1234567"},
    {0.049, 2, "0.05"},  {-0.0, 0, "0"},       {-0.004, 2, "0.00"},  {-0.0004, 3, "0.000"},
    {1.2, 1, "1.2"},     {-2.5, 1, "-2.5"},    {12345.678, 2, "12345.68"},
};

void ExpectNumberPatterns() {
    for (const auto& c : kNumberCases) EXPECT_EQ(FormatNumber(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(FormatNumber(1e300, 0).size(), 301u);  // written out in full, not cut short
}

TEST(NumberFormat, PatternsAsPeopleReadThem) {
    ExpectNumberPatterns();
}

// Qt hands the user's locale to the C library at start-up; a German operator's
// log and status line must still read "2.0 s", and "-0,0" must not slip past
// the guard against a negative zero.
TEST(NumberFormat, PointAndNoNegativeZeroUnderACommaLocale) {
    support::CommaLocale german;
    ASSERT_TRUE(german.active) << "no comma locale: install the `locales` package (its de_DE sources)";
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.0);
    ASSERT_STREQ(probe, "2,0") << "the C library's formatting does write a comma now";
    ExpectNumberPatterns();
}

TEST(FakeClock, AdvancingFiresDueTimersInTimeOrder) {
    fakes::FakeClock clock;
    std::vector<std::pair<char, int64_t>> fired;
    auto a = clock.NewTimer();
    auto b = clock.NewTimer();
    const int64_t t0 = clock.now();
    a->SetPeriodMs(20);
    a->SetAction([&] { fired.push_back({'a', clock.now() - t0}); });
    b->SetPeriodMs(50);
    b->SetAction([&] { fired.push_back({'b', clock.now() - t0}); });
    a->SetRunning(true);
    b->SetRunning(true);

    clock.Advance(100'000);
    std::vector<std::pair<char, int64_t>> expected = {{'a', 20'000}, {'a', 40'000}, {'b', 50'000}, {'a', 60'000},
                                                      {'a', 80'000}, {'a', 100'000}, {'b', 100'000}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.now() - t0, 100'000);
}

TEST(FakeClock, TimerStoppedOrDestroyedInsideAnActionFiresNoMore) {
    fakes::FakeClock clock;
    int aFires = 0, bFires = 0;
    auto a = clock.NewTimer();
    auto b = clock.NewTimer();
    a->SetPeriodMs(10);
    b->SetPeriodMs(10);
    a->SetAction([&] {
        ++aFires;
        a->SetRunning(false);
        b.reset();  // the other timer, due at the same moment, goes away
    });
    b->SetAction([&] { ++bFires; });
    a->SetRunning(true);
    b->SetRunning(true);
    clock.Advance(1'000'000);
    EXPECT_EQ(aFires, 1);
    EXPECT_EQ(bFires, 0);
    EXPECT_FALSE(a->IsRunning());
}
