// Paths as text: cleaning, joining, a path's folder and file name, a link's target.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// Lexical cleaning: repeated "/" collapse, "." elements vanish, ".."
/// removes the element before it (dropped at the root, kept at the start of
/// a relative path), a trailing "/" is dropped. "" cleans to ".".
/// No symbolic link is resolved.
std::string cleanPath(std::string_view path);

/// Joins the parts with "/" and cleans the result; empty parts are skipped,
/// and joining only empty parts gives "".
std::string joinPath(std::string_view first, std::string_view second);

/// Whether the path begins with "/".
bool isAbsolutePath(std::string_view path);

/// Everything before the last "/" of a path: "/" for a file in the root, "."
/// for a path without "/".
std::string folderOf(std::string_view path);

/// Everything after the last "/" of a path: the whole path when it has none.
std::string fileNameOf(std::string_view path);

/// The path that the target text of the symbolic link `link` names: an
/// absolute target as it is, a relative one after the link's folder. Joined
/// by text but not cleaned, since ".." after a linked folder is the kernel's
/// to resolve.
std::string linkedPath(std::string_view link, std::string_view target);

}  // namespace platform
