// SPDX-License-Identifier: MIT
// The folders of a batch walked (see folder_walk.h).
#include "folder_walk.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "error_text.h"
#include "host_common.h"
#include "output_file.h"

namespace tgahost {

namespace {

// A path's text as the rest of tgahost holds names: UTF-8.
std::string textOf(const fs::path &path) {
#ifdef _WIN32
    return path.u8string();
#else
    return path.string();
#endif
}

// What tells one folder from every other: its device and inode, so that a
// folder reached again through links is known whatever name reached it.
// Windows has no inodes std::filesystem shows; the resolved name stands in.
struct FolderIdentity {
    unsigned long long device = 0, inode = 0;
    std::string resolved;
    bool operator==(const FolderIdentity &other) const {
        return device == other.device && inode == other.inode && resolved == other.resolved;
    }
};

bool identify(const std::string &folder, FolderIdentity &identity) {
#ifdef _WIN32
    std::error_code failure;
    identity.resolved = textOf(fs::canonical(pathOf(folder), failure));
    return !failure;
#else
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) return false;
    identity.device = (unsigned long long)status.st_dev;
    identity.inode = (unsigned long long)status.st_ino;
    return true;
#endif
}

struct Walk {
    const WalkOptions &options;
    std::vector<BatchInput> &inputs;
    Reporter &reporter;
    std::vector<FolderIdentity> path;  // the folders from the one given down to the one walked
    bool good = true;
    bool outDirKnown = false;
    FolderIdentity outDir;
};

std::string joined(const std::string &folder, const std::string &name) {
    if (!folder.empty() && (folder.back() == '/'
#ifdef _WIN32
                            || folder.back() == '\\'
#endif
                            ))
        return folder + name;
    return folder + "/" + name;
}

// The entries' names of folder, sorted by their bytes. False with the reason.
bool namesOf(const std::string &folder, std::vector<std::string> &names, std::error_code &failure) {
    fs::directory_iterator entry(pathOf(folder), failure), end;
    for (; !failure && entry != end; entry.increment(failure)) names.push_back(textOf(entry->path().filename()));
    if (failure) return false;
    std::sort(names.begin(), names.end());  // std::string compares bytes unsigned
    return true;
}

void walkFolder(Walk &walk, const std::string &folder, const std::string &subfolder) {
    FolderIdentity identity;
    if (!identify(folder, identity)) {
        walk.reporter.fail(folder, "the folder cannot be read: " + errorText(errno));
        walk.good = false;
        return;
    }
    if (std::find(walk.path.begin(), walk.path.end(), identity) != walk.path.end()) {
        walk.reporter.fail(folder, "a symbolic link back to a folder it lies in (a loop); not walked again");
        walk.good = false;
        return;
    }
    if (walk.outDirKnown && identity == walk.outDir) {
        walk.reporter.note(folder, "the output folder, not walked");
        return;
    }
    std::vector<std::string> names;
    std::error_code failure;
    if (!namesOf(folder, names, failure)) {
        walk.reporter.fail(folder, "the folder cannot be read: " + failure.message());
        walk.good = false;
        return;
    }
    walk.path.push_back(identity);
    for (const std::string &name : names) {
        std::string child = joined(folder, name);
        fs::path childPath = pathOf(child);
        std::error_code ignored;
        bool link = fs::is_symlink(fs::symlink_status(childPath, ignored));
        fs::file_status status = fs::status(childPath, ignored);  // through links; a dangling one is no file
        if (fs::is_directory(status)) {
            if (link && !walk.options.follow) {
                walk.reporter.note(child, "a link to a folder, not followed (-L follows it)");
                continue;
            }
            walkFolder(walk, child, subfolder + name + "/");
        } else if (fs::is_regular_file(status) && takenByWalk(name, walk.options.toTga)) {
            walk.inputs.push_back({child, subfolder});
        }
    }
    walk.path.pop_back();
}

}  // namespace

bool takenByWalk(const std::string &name, bool toTga) {
    static const char *const kTgaEndings[] = {".tga", ".icb", ".vda", ".vst"};
    static const char *const kPictureEndings[] = {".png", ".pam", ".pnm", ".ppm", ".pgm", ".pbm"};
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return false;  // ".tga" alone is a hidden name, not an extension
    std::string ending = name.substr(dot);
    for (char &c : ending) c = char(tolower((unsigned char)c));
    for (const char *taken : kTgaEndings)
        if (ending == taken) return true;
    if (toTga)
        for (const char *taken : kPictureEndings)
            if (ending == taken) return true;
    return false;
}

bool walkInputs(const std::vector<std::string> &given, const WalkOptions &options, std::vector<BatchInput> &inputs,
                Reporter &reporter) {
    Walk walk = {options, inputs, reporter, {}, true, false, FolderIdentity()};
    walk.outDirKnown = !options.outDir.empty() && identify(options.outDir, walk.outDir);
    for (const std::string &name : given) {
        std::error_code ignored;
        if (isStandardStream(name) || !fs::is_directory(pathOf(name), ignored)) {
            inputs.push_back({name, std::string()});
        } else if (!options.recursive) {
            // The failure every command shows; what to do instead as a note.
            reporter.fail(name, failureOf(FailureKind::Directory));
            reporter.note(name, "-r (--recursive) converts the files in it");
            walk.good = false;
        } else {
            walkFolder(walk, name, std::string());
        }
    }
    return walk.good;
}

}  // namespace tgahost
