// The boundary of every exported function: nothing may unwind into a C
// caller. Wrap an export's body in one of these.
//
//   int32_t zav_thing(...) { return ffi::catch_all("zav_thing", -99, [&] { ... }); }
//
// An allocation failure always ends the process ("FATAL: ..."): a caller cannot
// recover from it halfway through a call. Any other escaping exception is a
// bug; catch_all turns it into the given code, catch_all_fatal stops.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zav::ffi {
namespace detail {

[[noreturn]] inline void die(std::string_view export_name, std::string_view what) noexcept {
  std::string msg;
  // Formatting can itself fail for lack of memory; fall back to the bare name.
  try {
    msg.append(export_name).append(": ").append(what);
  } catch (...) {
    base::fatal(export_name);
  }
  base::fatal(msg);
}

}  // namespace detail

template <class F>
auto catch_all_fatal(std::string_view export_name, F&& body) noexcept -> std::invoke_result_t<F&> {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    detail::die(export_name, "out of memory");
  } catch (const std::exception& e) {
    detail::die(export_name, e.what());
  } catch (...) {
    detail::die(export_name, "unknown exception");
  }
}

template <class R, class F>
R catch_all(std::string_view export_name, R on_error, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    detail::die(export_name, "out of memory");
  } catch (...) {
    return on_error;
  }
}

}  // namespace zav::ffi
