// The file that holds a paired key: one line, the 32 lower-case hex characters of the key
// text. Written owner-only from the first byte (a 0600 temporary file renamed into place) and
// never through a symlink, device or folder standing where the file should be.
// Never prints or logs the key; error texts name the file only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavren::phone {

struct KeyFileRead {
  std::optional<std::string> key;
  std::string error;    // why there is no key
  std::string warning;  // a key was read, but the file is open to other users
};
KeyFileRead readKeyFile(const std::string& path);

// Why a key could not be saved at path, checked before pairing starts so the user does not
// approve a phone whose key then has nowhere to go; nothing when it looks writable.
std::optional<std::string> keyFileTargetProblem(const std::string& path);

// Saves the key, replacing an earlier key file; the error text when that failed.
std::optional<std::string> writeKeyFile(const std::string& path, std::string_view key);

}  // namespace kavren::phone
