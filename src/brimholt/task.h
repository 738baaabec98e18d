// The task type of blob operations, without the rest of Asio: the same type
// as rt::Task<T>, so that rt's helpers apply to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zav::brimholt {

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace zav::brimholt
