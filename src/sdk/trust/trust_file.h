// What the SDK's trust files share: their side-file names, the read that
// tells a missing file from an unreadable one, the owner-only atomic save,
// the default folders and the entity-id text reader.
//
// Saves never write through a file that was already there: the temporary
// name is created afresh (exclusive, no symbolic link followed, mode 0600
// set on the descriptor), synced, renamed over the target and the folder
// synced. A pre-created temporary file, a symbolic link at its name or a
// loose umask cannot widen the saved file's mode or redirect the write.
//
// Every function is safe for concurrent use; they block on file I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/file_lock.h"
#include "zura/identity/entity_id.h"

namespace zav::sdk::trust {

// `path` with ".lock" appended to its text.
[[nodiscard]] std::filesystem::path sidecar_lock_path(const std::filesystem::path& path);
// `path` with its extension replaced by `ext` (appended when the name has
// none or only a leading dot): mcp-pins.json -> mcp-pins.tmp.4242.
[[nodiscard]] std::filesystem::path temp_path_for(const std::filesystem::path& path, std::string_view ext);
// "tmp." and the decimal process id.
[[nodiscard]] std::string pid_temp_extension();

// The whole file; none when it does not exist. Other failures: the
// operating system's text.
[[nodiscard]] base::Result<std::optional<std::string>, std::string> read_if_exists(const std::filesystem::path& path);

// Creates the missing folders of `path`'s parent (0777 less the umask).
[[nodiscard]] base::Result<void, std::string> make_parent_dirs(const std::filesystem::path& path);

// Writes `text` to `temp` (see above), renames it over `path` and syncs the
// folder; the temporary file is removed on failure. The error is the
// failed step's system text.
[[nodiscard]] base::Result<void, std::string> save_owner_only(const std::filesystem::path& path,
                                                              const std::filesystem::path& temp,
                                                              std::string_view text);

// The per-user local data folder: $XDG_DATA_HOME, else $HOME/.local/share;
// the home folder itself when only it is known; none without a home.
[[nodiscard]] std::optional<std::filesystem::path> data_base_dir();

// An entity id as the trust files write it: an optional "0x", then exactly
// 64 hex digits of either case. `what` names the field in the messages
// ("issuer must be 64 hex chars, got N", "issuer has non-hex char at I").
[[nodiscard]] base::Result<zura::EntityId, std::string> decode_entity_hex(std::string_view text,
                                                                          std::string_view what);

// The read-modify-write every store update is: the side lock is held
// across load, `change` and save, so two processes updating the same file
// never lose each other's edit. `io` turns a system text into the store's
// error; `change` returns what the update reports.
template <class Store, class Io, class Change>
auto locked_update(const std::filesystem::path& path, Io io, Change change)
    -> base::Result<std::invoke_result_t<Change&, Store&>, typename decltype(Store::load(path))::error_type> {
  if (auto ok = make_parent_dirs(path); !ok) return base::fail(io(path, ok.error()));
  auto lock = base::FileLock::acquire(path, base::FileLockOptions{0666});
  if (!lock) return base::fail(io(path, lock.error().to_string()));
  auto store = Store::load(path);
  if (!store) return base::fail(std::move(store.error()));
  auto out = change(*store);
  if (auto saved = store->save_atomic(path); !saved) return base::fail(std::move(saved.error()));
  return out;
}

}  // namespace zav::sdk::trust
