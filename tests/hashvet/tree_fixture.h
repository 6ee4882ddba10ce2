// The fixture tree of the walk's tests, made from a table: names with newlines, backslashes,
// invalid UTF-8, leading dashes and spaces, a deep nesting, an empty folder, links to files and
// folders, one that leads nowhere, a link loop, a FIFO and a socket. Each file holds its own
// path below the top. What a walk should hand out is built here by comparing the paths one
// name at a time in byte order, not by walking.
#pragma once

#include <string>
#include <vector>

namespace tree_fixture {

enum class kind { file, dir, link, fifo, socket };

struct entry {
    std::string path; // below the top
    kind what;
    std::string target = {}; // of a link
};

// The folder "deep" holds this many folders, one in the other, each with a file after its
// folder: more than a walk keeps open at once.
constexpr int deep_levels = 150;

std::vector<entry> entries();

// Makes `entries` below the folder `top`, with folders that nobody may read, whatever the
// umask; fails the current test when it cannot.
void make(const std::string &top, const std::vector<entry> &entries);

// What a walk is to hand out for one path below the top: a file, or a problem there (an error
// number, or walk_loop).
struct outcome {
    std::string path;
    int problem = 0;
};

// Each folder's entries in the byte order of their names, depth first: the paths compared one
// name at a time.
void put_in_walk_order(std::vector<outcome> &outcomes);

// The regular files of `entries`, in table order.
std::vector<outcome> plain_files(const std::vector<entry> &entries);

// What a walk that follows links hands out: the files, the file behind "link-file", the files
// of "a" again below "link-dir", and the loop at "loop/back"; in table order.
std::vector<outcome> followed(const std::vector<entry> &entries);

} // namespace tree_fixture
