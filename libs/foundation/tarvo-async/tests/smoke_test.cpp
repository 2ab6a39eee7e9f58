// Compiles every public header together and runs one task end to end.
#include <tarvo/async/blocking.hpp>
#include <tarvo/async/broadcast.hpp>
#include <tarvo/async/cancellation.hpp>
#include <tarvo/async/interval.hpp>
#include <tarvo/async/mutex.hpp>
#include <tarvo/async/runtime.hpp>
#include <tarvo/async/rwlock.hpp>
#include <tarvo/async/semaphore.hpp>
#include <tarvo/async/task.hpp>
#include <tarvo/async/time.hpp>
#include <tarvo/async/watch.hpp>

#include <gtest/gtest.h>

namespace ta = tarvo::async;

namespace {
// Races one broadcast receive against the token, then doubles the value on the blocking pool; with
// 21 sent this gives 42. A race the token won, or a receive that gave no value, ends as -1.
asio::awaitable<int> answer(ta::BroadcastReceiver<int> rx, ta::CancellationToken token)
{
    auto r = co_await ta::until_cancelled(token, rx.recv());
    auto blocking = co_await ta::run_blocking([] { return 2; });
    co_return (r && *r) ? **r * blocking : -1;
}

asio::awaitable<int> driver()
{
    auto [tx, rx] = ta::Broadcast<int>::create(4);
    ta::CancellationToken token;
    // The task gets a child of the token, so cancelling `token` would also end its race.
    auto h = ta::spawn(answer(std::move(rx), token.child()));
    co_await ta::sleep_for(std::chrono::milliseconds(5));
    tx.send(21);
    auto r = co_await h.join();
    // -2 marks a join that ended without the task's value.
    co_return r ? *r : -2;
}
} // namespace

TEST(AsyncSmoke, TaskReceivesBroadcastAndUsesBlockingPool)
{
    ta::Runtime rt;
    // Only the full path, a received 21 doubled to 42, passes.
    EXPECT_EQ(ta::block_on(rt, driver()), 42);
}
