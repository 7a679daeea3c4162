// Paths as text: cleaning, joining, a path's folder and file name, a link's target.
#include "platform/path.h"

#include <vector>

namespace platform {

namespace {

/// The elements of a path between its separators, empty ones left out.
std::vector<std::string_view> splitElements(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    if (end > start) {
      elements.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return elements;
}

}  // namespace

bool isAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string cleanPath(std::string_view path) {
  const bool absolute = isAbsolutePath(path);
  std::vector<std::string_view> kept;
  // Leading ".." elements of a relative path cannot be resolved by text and
  // stay; `fixed` counts them so that a later ".." does not remove one.
  std::size_t fixed = 0;
  for (std::string_view element : splitElements(path)) {
    if (element == ".") {
      continue;
    }
    if (element == "..") {
      if (kept.size() > fixed) {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(element);
        ++fixed;
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string cleaned = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) {
      cleaned += '/';
    }
    cleaned += kept[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string folderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string linkedPath(std::string_view link, std::string_view target) {
  if (isAbsolutePath(target)) {
    return std::string(target);
  }
  const std::size_t slash = link.rfind('/');
  std::string path(slash == std::string_view::npos ? "" : link.substr(0, slash + 1));
  path += target;
  return path;
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) {
    return "";
  }
  if (first.empty()) {
    return cleanPath(second);
  }
  if (second.empty()) {
    return cleanPath(first);
  }
  std::string joined(first);
  joined += '/';
  joined += second;
  return cleanPath(joined);
}

}  // namespace platform
