// policyrules/path_clean.h: lexical cleaning of slash-separated paths.
//
// The cleaned form has one "/" between elements, no "." elements, ".." elements resolved
// against the element before them (a rooted path drops a ".." at its root, a relative path
// keeps leading ".." elements), no trailing "/" except for the root itself, and "." for a
// path that cleans to nothing. The file system is never consulted.
//
//   Clean("//docs/./a/../b/") == "/docs/b"     Clean("") == "."     Clean("/..") == "/"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace policyrules {

// Writes the cleaned form of `path` to `out` and returns its length. `out` must hold at
// least max(path.size(), 1) bytes: the cleaned form is never longer than that.
std::size_t CleanInto(std::string_view path, char* out);

std::string Clean(std::string_view path);

// The last element of `path` after trailing slashes are dropped: "." for an empty path, "/"
// for a path of slashes only.   Base("/a/b/") == "b"
std::string Base(std::string_view path);

// Everything of `path` but its last element, cleaned: "." when there is no slash.
//   Dir("/a/b") == "/a"     Dir("b") == "."     Dir("/b") == "/"
std::string Dir(std::string_view path);

}  // namespace policyrules
