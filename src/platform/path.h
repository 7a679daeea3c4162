// Paths as text: cleaning, joining, and a path's folder.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Lexical cleaning: repeated "/" collapse, "." vanishes, ".." removes the element
/// before it (dropped at the root, kept at the start of a relative path), a trailing
/// "/" goes; "" cleans to ".". No symbolic link is resolved.
std::string cleanPath(std::string_view path);

/// Joins the parts with "/" and cleans the result; empty parts are skipped,
/// and joining only empty parts gives "".
std::string joinPath(std::string_view first, std::string_view second);

/// Whether the path begins with "/".
bool isAbsolutePath(std::string_view path);

/// Everything before the last "/" of a path: "/" for a file in the root, "."
/// for a path without "/".
std::string folderOf(std::string_view path);

}  // namespace platform
