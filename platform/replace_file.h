#pragma once
// Replacing a file whole: the bytes go to a temporary file beside it, which is renamed over
// it only once every byte is on disk, so a failure never leaves a half file and never
// touches the file that was there.
#include <cstddef>
#include <string>

// Writes size bytes to path. When path names an existing file (through a symbolic link
// too: the link stays and the file it names is replaced), the new file gets that file's
// owner, group and permission bits, as far as the process may set them: the program often
// runs as root, and a user's file must stay the user's. Returns "" on success, else why not.
std::string ReplaceFile(const std::string& path, const void* data, size_t size);
