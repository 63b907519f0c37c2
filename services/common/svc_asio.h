// The services' one way of including Boost.Asio: C++20 coroutines, OpenSSL
// streams, and the names every service uses.
//
// Boost 1.74's awaitable.hpp uses std::exchange without including
// <utility>; including it here first keeps every service compiling the same.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace jorvane::svc {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// `co_await op(..., redirect(ec))`: an awaited operation that reports its
// error in `ec` instead of throwing.
inline auto redirect(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

}  // namespace jorvane::svc
