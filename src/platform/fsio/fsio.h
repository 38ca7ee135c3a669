// Whole-file reads and writes of the agent's state files.
//
// Every write replaces the target whole: the bytes go into a temporary file
// ("." + random decimal + base name, owner-only while it is written, created
// exclusively so that no two writers share one) in the target's folder,
// which is flushed to disk and renamed over the target, and the folder is
// flushed after. A failed write removes its temporary file. A reader sees
// the old content or the new, never a mix, and a power loss cannot leave a
// truncated file. No operation keeps state; all may run from any thread or
// process. Two writers of one target: the last rename wins.
//
// A restricted folder is owned by the process's effective user and group
// and has mode 0700 (root keeps access, as administrators do); files written
// into it are 0600.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace vl::fsio {

// Creates the missing folders (0750) and replaces `path` with `value` as
// JSON indented by four spaces, without a final newline. Nothing is created
// when `ctx` has already ended ("write json start: context canceled").
Result<void> WriteJson(const Context& ctx, const std::string& path, const nlohmann::ordered_json& value);

// As WriteJson, restricting the folder after creating it.
Result<void> WriteJsonWithRestrictedPermission(const Context& ctx, const std::string& path,
                                               const nlohmann::ordered_json& value);

// Creates the folder (0750), restricts it, then replaces `path` with `bytes`.
Result<void> WriteBytesWithRestrictedPermission(const Context& ctx, const std::string& path, std::string_view bytes);

// Replaces `path` with `bytes`; the new file gets exactly `mode` (the umask
// does not narrow it). The folder must exist. A rename refused by the
// system keeps its error (EBUSY: `path` is a mount point).
Result<void> ReplaceFile(const Context& ctx, const std::string& path, std::string_view bytes, mode_t mode);

// Creates `dir` and its missing parents. New folders get exactly `mode`
// (set after mkdir, which the umask would narrow); existing ones are left
// alone. A path part that exists but is no folder fails with ENOTDIR.
Result<void> MkdirAll(const std::string& dir, mode_t mode);

// The whole content of a file. A read failure keeps its system error.
Result<std::string> ReadFile(const std::string& path);

// Reads and decodes a JSON file. A read failure keeps its system error
// (Is(err, std::errc::no_such_file_or_directory) for a missing file); bad
// JSON is an error too.
Result<nlohmann::ordered_json> ReadJson(const std::string& path);

// Deletes the file; a missing file is no error.
Result<void> RemoveJson(const std::string& path);

// The paths of the entries of `dir` whose names match `pattern` ("*", "?",
// bracketed classes, backslash escapes; "*" also matches a leading dot), in
// ascending byte order. A malformed pattern ("syntax error in pattern") is
// the only error; a missing or unreadable folder gives an empty list.
Result<std::vector<std::string>> ListFiles(const std::string& dir, const std::string& pattern);

// Restricts the folder that holds `path` (not the file itself).
Result<void> EnforcePermission(const std::string& path);

}  // namespace vl::fsio
