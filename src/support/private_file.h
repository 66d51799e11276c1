// Files that only this user may read: folders created 0700, files replaced atomically with
// mode 0600, and wiping of buffers that held a secret. Used by the settings file and by the
// file that holds approved phones when no Secret Service answers.
// A replaced file is never seen half-written, and never readable by others, not even
// briefly: the new content goes to a private temporary file beside it, is flushed to disk
// and then renamed over the old one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kavren {

// Creates `folder` and any missing parent, each one with mode 0700 whatever the umask.
// Folders that already exist keep their mode. Returns the first error, or no error.
std::error_code makePrivateFolder(const std::filesystem::path& folder);

// Replaces `file` with `bytes` (mode 0600), creating its folder as makePrivateFolder does.
// On failure `file` is unchanged and no temporary file is left behind.
std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Overwrites the characters with zeros in a way the compiler may not drop, then empties it.
void wipe(std::string& buffer);

}  // namespace kavren
