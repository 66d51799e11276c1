// Files that only this user may read: folders created 0700, files replaced atomically with
// mode 0600, and wiping of buffers that held a secret. Used by the settings file and by the
// file that holds approved phones when no Secret Service answers.
// A replaced file is never seen half-written, and never readable by others, not even
// briefly: the new content goes to a private temporary file beside it, is flushed to disk
// and then renamed over the old one.
// A file that is a symbolic link (a dotfiles folder, a synced folder) stays a link: its
// target is replaced instead, as long as the target is a regular file of this user's own.
// A link to anything else (nothing, a folder, another user's file) is refused, so that no
// other user can hand this program its approved phones or have them written into a file
// of theirs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavren {

// Creates `folder` and any missing parent, each one with mode 0700 whatever the umask.
// Folders that already exist keep their mode. Returns the first error, or no error.
std::error_code makePrivateFolder(const std::filesystem::path& folder);

// What `file` names once a symbolic link at its end is followed.
struct FileTarget {
  // `file` itself when it is no link (or does not exist), else the link's final target.
  std::filesystem::path path;
  bool link = false;
  // Why a link cannot be used ("it links to nothing", ...); empty when it can.
  std::string refusal;
};
FileTarget resolveFileTarget(const std::filesystem::path& file);

// Replaces `file` with `bytes` (mode 0600), creating its folder as makePrivateFolder does.
// A link to a regular file of this user's keeps the link and replaces the target in its own
// folder; any other link fails with operation_not_permitted. On failure the file is
// unchanged and no temporary file is left behind.
std::error_code replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Gives an existing folder (0700) or regular file (0600) of this user's its private mode when
// it has any other. Returns the mode it had when it was changed; nothing when it was right,
// missing, of another kind or not this user's.
std::optional<mode_t> makeFolderPrivate(const std::filesystem::path& folder);
std::optional<mode_t> makeFilePrivate(const std::filesystem::path& file);

// The modes of the folders and files that hold the program's state.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Overwrites the characters with zeros in a way the compiler may not drop, then empties it.
void wipe(std::string& buffer);

}  // namespace kavren
