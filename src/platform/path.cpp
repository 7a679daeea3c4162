// Paths as text: cleaning, joining, and a path's folder.
#include "platform/path.h"

#include <algorithm>
#include <vector>

namespace platform {

bool isAbsolutePath(std::string_view path) {
  return path.starts_with('/');
}

std::string cleanPath(std::string_view path) {
  const bool absolute = isAbsolutePath(path);
  std::vector<std::string_view> kept;
  for (std::size_t start = 0, end = 0; start < path.size(); start = end + 1) {
    end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == ".") {
      continue;
    }
    const bool up = element == "..";
    if (up && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!up || !absolute) {
      // Leading ".." elements of a relative path cannot be resolved by text
      // and stay, so a later ".." does not remove one; at the root they go.
      kept.push_back(element);
    }
  }
  std::string cleaned;
  for (const std::string_view element : kept) {
    cleaned += '/';
    cleaned += element;
  }
  if (cleaned.empty()) {
    return absolute ? "/" : ".";
  }
  return absolute ? cleaned : cleaned.substr(1);
}

std::string folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) {
    return "";
  }
  std::string joined(first);
  if (!first.empty() && !second.empty()) {
    joined += '/';
  }
  joined += second;
  return cleanPath(joined);
}

}  // namespace platform
