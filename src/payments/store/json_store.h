// The locked JSON file store: single JSON documents read whole and
// rewritten whole. A missing file reads as the document type's empty
// value; a save writes a fresh owner-only file beside the target, syncs it,
// renames it over the target and syncs the folder, so a reader without the
// lock sees the previous or the new document, whole. Every change is a
// read-modify-write under the document's LockGuard.
//
// Every operation runs its file work on the blocking pool; lock waits
// suspend the task. The read-modify-writes hold the lock only inside one
// blocking job (lock, load, change, save, unlock), so a cancelled caller
// never leaves it held. `change` runs on a blocking-pool thread, with the
// lock held: it must be short and must not wait on anything.
//
// Document types are typed JSON records (base/json_record.h) whose default
// value is the empty document.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/store/store_error.h"
#include "rt/asio.h"

namespace zav::payments {

namespace detail {

// The whole file; nullopt when it does not exist.
[[nodiscard]] base::Result<std::optional<std::string>, StoreError> read_document(
    const std::filesystem::path& path);
// Replaces the file durably with `bytes`, owner-only.
[[nodiscard]] base::Result<void, StoreError> write_document(const std::filesystem::path& path,
                                                            std::string_view bytes);

// Runs `step` once on the blocking pool while holding the store lock of
// `path`, waiting for the lock with the LockGuard back-off.
//
// These coroutines build every task in a statement of its own and then
// await it: g++ 12 may destroy a temporary argument of an awaited call
// twice.
using LockedStep = std::function<base::Result<void, StoreError>()>;
[[nodiscard]] rt::Task<base::Result<void, StoreError>> run_locked(std::filesystem::path path,
                                                                  LockedStep step);
// Runs `step` on the blocking pool, without a lock.
[[nodiscard]] rt::Task<base::Result<void, StoreError>> run_blocking(LockedStep step);

template <class T>
base::Result<T, StoreError> decode_document(const std::filesystem::path& path,
                                            const std::optional<std::string>& bytes) {
  if (!bytes) return T{};
  auto doc = base::json::decode<T>(*bytes);
  if (!doc) return base::fail(StoreError::corrupt(path, doc.error().to_string()));
  return std::move(*doc);
}

}  // namespace detail

// The parsed document of one path, kept between read-modify-writes of this
// process: it is reused only when the file holds exactly the bytes it was
// read from or saved as, so a change by any other writer is always seen,
// and a large document is not parsed again for every change. Safe for
// concurrent use; `change` functions given with a cache must report every
// change they make.
template <class T>
class DocumentCache {
 public:
  // The document for `bytes` (nullopt: no file), parsed again unless the
  // cached one was made from the same bytes; null with `error` set when
  // they do not read. Call with `mu` held.
  T* document_for(const std::filesystem::path& path, const std::optional<std::string>& bytes,
                  std::optional<StoreError>& error) {
    if (doc_ && bytes_ == bytes) return &*doc_;
    doc_.reset();
    auto doc = detail::decode_document<T>(path, bytes);
    if (!doc) {
      error = std::move(doc.error());
      return nullptr;
    }
    doc_.emplace(std::move(*doc));
    bytes_ = bytes;
    return &*doc_;
  }
  // The cached document was saved as `bytes`, or (nullopt) must not be
  // trusted any more.
  void saved(std::optional<std::string> bytes) {
    if (bytes) {
      bytes_ = std::move(bytes);
    } else {
      doc_.reset();
    }
  }

  std::mutex mu;
  // Writes the document as json::encode would; empty: json::encode. Called
  // with `mu` held.
  std::function<std::string(const T&)> encoder;

 private:
  std::optional<std::string> bytes_;
  std::optional<T> doc_;
};

// Synchronous forms, for code already on a blocking thread.
template <class T>
[[nodiscard]] base::Result<T, StoreError> load_json_now(const std::filesystem::path& path) {
  auto bytes = detail::read_document(path);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return detail::decode_document<T>(path, *bytes);
}

template <class T>
[[nodiscard]] base::Result<void, StoreError> save_json_now(const std::filesystem::path& path,
                                                           const T& value) {
  return detail::write_document(path, base::json::encode(value));
}

// Reads without the lock.
template <class T>
[[nodiscard]] rt::Task<base::Result<T, StoreError>> load_json(std::filesystem::path path) {
  auto out = std::make_shared<std::optional<T>>();
  detail::LockedStep step = [path, out]() -> base::Result<void, StoreError> {
    auto doc = load_json_now<T>(path);
    if (!doc) return base::fail(std::move(doc.error()));
    out->emplace(std::move(*doc));
    return {};
  };
  auto task = detail::run_blocking(std::move(step));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(**out);
}

// Writers must hold the document's LockGuard.
template <class T>
[[nodiscard]] rt::Task<base::Result<void, StoreError>> save_json(std::filesystem::path path,
                                                                 T value) {
  auto bytes = std::make_shared<std::string>(base::json::encode(value));
  detail::LockedStep step = [path, bytes]() { return detail::write_document(path, *bytes); };
  auto task = detail::run_blocking(std::move(step));
  co_return co_await std::move(task);
}

// Reads without the lock through `cache` and yields `look(doc)`; the file
// is parsed only when it changed since the cache last saw it.
template <class T, class F>
[[nodiscard]] auto read_json_cached(std::filesystem::path path, std::shared_ptr<DocumentCache<T>> cache, F look)
    -> rt::Task<base::Result<std::invoke_result_t<F&, const T&>, StoreError>> {
  using R = std::invoke_result_t<F&, const T&>;
  auto out = std::make_shared<std::optional<R>>();
  auto fn = std::make_shared<F>(std::move(look));
  detail::LockedStep step = [path, out, fn, cache]() -> base::Result<void, StoreError> {
    auto bytes = detail::read_document(path);
    if (!bytes) return base::fail(std::move(bytes.error()));
    std::lock_guard lk(cache->mu);
    std::optional<StoreError> error;
    const T* doc = cache->document_for(path, *bytes, error);
    if (!doc) return base::fail(std::move(*error));
    out->emplace((*fn)(*doc));
    return {};
  };
  auto task = detail::run_blocking(std::move(step));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(**out);
}

// Lock, load, `change(doc)`, save only when `changed` says so, unlock.
// `change` returns std::pair<R, bool>: its value and whether it changed the
// document. A load failure runs no change; a save failure discards R.
// With a `cache`, an unchanged file is not parsed again.
template <class T, class F>
[[nodiscard]] auto mutate_json_if_changed(std::filesystem::path path, F change,
                                          std::shared_ptr<DocumentCache<T>> cache = nullptr)
    -> rt::Task<base::Result<typename std::invoke_result_t<F&, T&>::first_type, StoreError>> {
  using R = typename std::invoke_result_t<F&, T&>::first_type;
  auto out = std::make_shared<std::optional<R>>();
  auto fn = std::make_shared<F>(std::move(change));
  detail::LockedStep step = [path, out, fn, cache]() -> base::Result<void, StoreError> {
    if (!cache) {
      auto doc = load_json_now<T>(path);
      if (!doc) return base::fail(std::move(doc.error()));
      auto [value, changed] = (*fn)(*doc);
      if (changed) {
        if (auto ok = save_json_now(path, *doc); !ok) return ok;
      }
      out->emplace(std::move(value));
      return {};
    }
    auto bytes = detail::read_document(path);
    if (!bytes) return base::fail(std::move(bytes.error()));
    std::lock_guard lk(cache->mu);
    std::optional<StoreError> error;
    T* doc = cache->document_for(path, *bytes, error);
    if (!doc) return base::fail(std::move(*error));
    auto [value, changed] = (*fn)(*doc);
    if (changed) {
      std::string encoded = cache->encoder ? cache->encoder(*doc) : base::json::encode(*doc);
      if (auto ok = detail::write_document(path, encoded); !ok) {
        cache->saved(std::nullopt);
        return ok;
      }
      cache->saved(std::move(encoded));
    }
    out->emplace(std::move(value));
    return {};
  };
  auto task = detail::run_locked(path, std::move(step));
  auto r = co_await std::move(task);
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(**out);
}

// Lock, load, `change(doc)`, always save, unlock.
template <class T, class F>
[[nodiscard]] auto mutate_json(std::filesystem::path path, F change,
                               std::shared_ptr<DocumentCache<T>> cache = nullptr)
    -> rt::Task<base::Result<std::invoke_result_t<F&, T&>, StoreError>> {
  using R = std::invoke_result_t<F&, T&>;
  auto wrapped = [fn = std::move(change)](T& doc) mutable { return std::pair<R, bool>(fn(doc), true); };
  auto task = mutate_json_if_changed<T>(path, std::move(wrapped), std::move(cache));
  co_return co_await std::move(task);
}

}  // namespace zav::payments
