// The blocking pool: threads on which work may block (curl, git, file walks, Engine calls), so
// that no I/O thread ever does.
//
//   auto fetch = [client] { return client->Fetch(); };
//   Result<T> r = co_await RunBlocking(std::move(fetch));
//
// The function runs on a pool thread; the coroutine resumes on its own executor afterwards.
// (Name the function first: GCC 12 destroys a lambda written inside a co_await expression
// twice.) A function that throws is logged by the pool's last guard (common/guard.h) and its
// completion handler is dropped unanswered, which ends the coroutine (or breaks the future)
// that waited for it; the pool goes on.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {

// An io_context that only the pool's threads run; post blocking work to it.
boost::asio::io_context& BlockingPool();

template <class F, class Token>
auto PostBlocking(F f, Token&& token) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<Token, void(R)>(
      [](auto handler, F f) {
        boost::asio::post(
            BlockingPool(), [f = std::move(f), handler = std::move(handler)]() mutable {
              R result = f();
              auto ex = boost::asio::get_associated_executor(handler);
              boost::asio::dispatch(
                  ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                  });
            });
      },
      token, std::move(f));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(F f) {
  co_return co_await PostBlocking(std::move(f), boost::asio::use_awaitable);
}

}  // namespace velk
