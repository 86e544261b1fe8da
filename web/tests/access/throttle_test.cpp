// SPDX-License-Identifier: GPL-3.0-or-later
// The sign-in throttle: free tries, doubling waits, who counts apart, and
// its bounds, on a clock the tests set.

#include "throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fenceloom {
namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::now();

Clock::time_point at(double seconds)
{
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// An attempt admitted at `when` whose password was wrong.
void wrong_try(Throttle& throttle, const std::string& address, const std::string& user,
               Clock::time_point when)
{
    const Admission admitted = begin_attempt(throttle, address, user, when);
    ASSERT_EQ(admitted.refusal, Refusal::none) << user << " from " << address;
    end_attempt(throttle, address, user, false, when);
}

// The wait an attempt at `when` is told, or 0 when it is admitted (and
// then its password was right).
long long wait_at(Throttle& throttle, const std::string& address, const std::string& user,
                  Clock::time_point when)
{
    const Admission admitted = begin_attempt(throttle, address, user, when);
    if (admitted.refusal == Refusal::none) {
        end_attempt(throttle, address, user, true, when);
        return 0;
    }
    EXPECT_EQ(admitted.refusal, Refusal::throttled);
    return admitted.retry_after;
}

TEST(Throttle, FreeTriesThenDoublingWaitsUpToAFewSeconds)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0)), 1);
    // Blocked attempts are refused unchecked and do not lengthen the wait.
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0.5)), 1);
    struct Step {
        double when;
        long long wait_after;  // told to the next attempt straight after a wrong one
    };
    const Step steps[] = {{1, 2}, {3, 3}, {6, 3}, {9, 3}};
    for (const Step& step : steps) {
        wrong_try(throttle, "10.0.0.1", "admin", at(step.when));
        EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(step.when)), step.wait_after)
            << "at " << step.when;
    }
    EXPECT_EQ(wait_at(throttle, "10.0.0.2", "admin", at(9)), 0)
        << "the account was held back at another address";
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "other", at(9)), 0)
        << "another account was held back at the address";
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(12)), 0)
        << "the right password waited past the ceiling";
}

TEST(Throttle, TheWaitRunsFromTheWrongAnswerNotFromTheStartOfTheCheck)
{
    Throttle throttle;
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    // A slow check: begun at 0, answered at 0.8.
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "admin", at(0)).refusal, Refusal::none);
    end_attempt(throttle, "10.0.0.1", "admin", false, at(0.8));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(1.5)), 1);
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(1.8)), 0);
}

TEST(Throttle, GuessesAtOneAccountAreBoundedOverAllClients)
{
    Throttle throttle;
    // A new client for every guess, one a second for two minutes.
    int checked_in_first_minute = 0;
    int checked = 0;
    for (int second = 0; second < 120; ++second) {
        const std::string client = "10.1." + std::to_string(second) + ".1";
        const Admission admission = begin_attempt(throttle, client, "admin", at(second));
        if (admission.refusal == Refusal::none) {
            end_attempt(throttle, client, "admin", false, at(second));
            checked += 1;
            checked_in_first_minute += second < 60 ? 1 : 0;
        } else {
            EXPECT_EQ(admission.refusal, Refusal::throttled) << "at " << second;
            EXPECT_GE(admission.retry_after, 1);
            EXPECT_LE(admission.retry_after, throttle.account_refill.count());
        }
    }
    EXPECT_LE(checked_in_first_minute, 20);
    EXPECT_LE(checked, 30);
    EXPECT_GE(checked, 25) << "the allowance does not refill";
    // Another account is not held back, and neither is a browser that
    // signed in to this one before.
    EXPECT_EQ(wait_at(throttle, "10.2.0.1", "other", at(120)), 0);
    const Admission device = begin_attempt(throttle, "10.2.0.1", "admin", at(120), "d1");
    EXPECT_EQ(device.refusal, Refusal::none);
    end_attempt(throttle, "10.2.0.1", "admin", true, at(120), "d1");
}

TEST(Throttle, ADeviceCountsApartFromItsClientAndItsAccount)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "127.0.0.0/8", "admin", at(0));
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "admin", at(0)), 1);
    // The same client and account with the device: admitted, and its own
    // failures hold back that device alone.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d1").refusal, Refusal::none);
        end_attempt(throttle, "127.0.0.0/8", "admin", false, at(0), "d1");
    }
    const Admission held = begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d1");
    EXPECT_EQ(held.refusal, Refusal::throttled);
    EXPECT_EQ(held.retry_after, 1);
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0), "d2").refusal, Refusal::none);
}

TEST(Throttle, ChecksAreAdmittedOneAtATimePerNameAndFewInAll)
{
    Throttle throttle;
    // A burst sent at once: only one is checked, the rest are told to wait
    // before any password has been checked.
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "admin", at(0)).refusal, Refusal::none);
    for (int i = 0; i < 40; ++i) {
        const Admission refused = begin_attempt(throttle, "10.0.0.1", "admin", at(0));
        EXPECT_EQ(refused.refusal, Refusal::busy);
        EXPECT_EQ(refused.retry_after, 1);
    }
    ASSERT_EQ(begin_attempt(throttle, "10.0.0.1", "other", at(0)).refusal, Refusal::none);
    EXPECT_EQ(begin_attempt(throttle, "10.0.0.3", "admin", at(0)).refusal, Refusal::busy)
        << "over max_checks";
    end_attempt(throttle, "10.0.0.1", "admin", false, at(0));
    end_attempt(throttle, "10.0.0.1", "other", false, at(0));
    EXPECT_EQ(wait_at(throttle, "10.0.0.3", "admin", at(0)), 0);
    // The burst left one failure, not forty-one.
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(0)), 1);
}

TEST(Throttle, ANameRefusedWhileChecksAreBusyHasTheNextOneWhenItComesBack)
{
    Throttle throttle;
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray1", at(0)).refusal, Refusal::none);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray2", at(0)).refusal, Refusal::none);
    // The admin is refused first, then a stream of other names.
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(0.1)).refusal, Refusal::busy);
    for (int i = 3; i < 50; ++i)
        EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray" + std::to_string(i), at(0.2)).refusal,
                  Refusal::busy);
    end_attempt(throttle, "127.0.0.0/8", "spray1", false, at(0.5));
    end_attempt(throttle, "127.0.0.0/8", "spray2", false, at(0.5));
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "spray60", at(0.6)).refusal, Refusal::busy)
        << "a later name took the check the admin waits for";
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "admin", at(1.1)), 0);

    // A device goes before every other name; a name that does not come
    // back loses its place.
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "a", at(5)).refusal, Refusal::none);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "b", at(5)).refusal, Refusal::none);
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "c", at(5)).refusal, Refusal::busy);
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(5.1), "d1").refusal, Refusal::busy);
    end_attempt(throttle, "127.0.0.0/8", "a", false, at(5.2));
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "c", at(5.3)).refusal, Refusal::busy);
    ASSERT_EQ(begin_attempt(throttle, "127.0.0.0/8", "admin", at(5.4), "d1").refusal, Refusal::none);
    end_attempt(throttle, "127.0.0.0/8", "admin", true, at(5.4), "d1");
    end_attempt(throttle, "127.0.0.0/8", "b", false, at(5.4));
    const double lapsed = 5.3 + std::chrono::duration<double>(throttle.keeps_place).count() + 0.1;
    EXPECT_EQ(begin_attempt(throttle, "127.0.0.0/8", "d", at(lapsed - 0.2)).refusal, Refusal::busy)
        << "c lost its place too early";
    EXPECT_EQ(wait_at(throttle, "127.0.0.0/8", "d", at(lapsed + 0.3)), 0) << "c kept its place";
}

TEST(Throttle, CountsAreForgottenLongAfterTheLastFailure)
{
    Throttle throttle;
    for (int i = 0; i < 5; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(0));
    const double later = static_cast<double>(throttle.memory.count()) + 1;
    for (int i = 0; i < 4; ++i)
        wrong_try(throttle, "10.0.0.1", "admin", at(later));
    EXPECT_EQ(wait_at(throttle, "10.0.0.1", "admin", at(later)), 0);
}

TEST(Throttle, TheTableIsBounded)
{
    Throttle throttle;
    throttle.max_entries = 100;
    for (int i = 0; i < 1000; ++i)
        wrong_try(
            throttle,
            std::string("10.0.").append(std::to_string(i / 250)).append(".").append(std::to_string(i % 250)),
            std::string("u").append(std::to_string(i)), at(0));
    EXPECT_LE(throttle.by_key.size(), 100u);
    EXPECT_LE(throttle.by_account.size(), 100u);
}

}  // namespace
}  // namespace fenceloom
