// Rewriting an existing file without ever leaving it half-written.
//
// The new contents are written to a new file in the same directory, which
// takes the old file's owner, group, mode (set-user-ID and set-group-ID bits
// included) and extended attributes (ACLs, security labels, capabilities) and
// is then renamed over it in one step: whatever happens to the program, the
// path names either the old file or the complete new one.
//
// A file that cannot be replaced that way without losing something users see
// of it (one with other hard links, one whose owner or attributes this user
// cannot give a new file, one in a directory this user cannot write) is
// rewritten in place instead, with a copy of its old contents put back when a
// write fails. Only a program killed in the middle of that in-place rewrite
// can leave a mixed file; the copy of the old contents then stays in its
// private temporary directory, whose path the debug log gives.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/fileat.h"
#include "base/result.h"

namespace base {

// What a symbolic link in the last component of a path gets: followed (the
// file it names is meant), or refused as an output file's path is.
enum class LastLink { kFollow, kRefuse };

class FileReplacement {
public:
    // Prepares the replacement of `target` (a regular file; a symbolic link
    // is followed and the file it names is replaced, or with `links`
    // kRefuse, refused as OpenOutputPlace does). Fails, leaving the file
    // alone, when the file cannot be written: a running program ("text file
    // busy"), a read-only or immutable file. `named`: the new file gets a
    // name at once, in a private directory beside the target (for other
    // programs that take a path; the directory goes with whatever they leave
    // in it), else it has none until it is put in place, so that nothing is
    // left behind if the program is killed.
    static Result<FileReplacement> Create(const std::string& target, bool named = false,
                                          LastLink links = LastLink::kFollow);
    // The same for the file `at` names, found by a walk and open on
    // `opened`: the name is never followed as a link, and must still name
    // the file open on `opened` (else base::kChangedDuringRun). The new
    // file is made and put in place through the directory's descriptor.
    static Result<FileReplacement> CreateAt(const FileAt& at, int opened);

    FileReplacement(FileReplacement&& other) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    // The new file, open for reading and writing, and a path that opens it.
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // The file being replaced, symbolic links resolved, and its status when
    // the replacement was prepared.
    const std::string& target() const { return target_; }
    const struct stat& original() const { return original_; }
    // Whether the target's name in its directory still names the file open
    // on `fd` (the file being replaced).
    bool StillNames(int fd) const;

    // Copies the whole current contents of the target into the new file.
    Status CopyFromTarget();

    // Puts the new file's contents in place of the target, with permission
    // bits `mode`. On failure the target keeps its old contents.
    // `replacedWhole` tells which way it went: true when the path now names
    // the new file, false when the old file was rewritten in place.
    Status Commit(mode_t mode, bool* replacedWhole = nullptr);

private:
    FileReplacement() = default;
    // Opens the target in the directory and makes the new file.
    Status openTarget(const std::string& shown, int noFollow);
    Status makeNewFile(bool named, const std::string* dirPath);
    Status rename(mode_t mode);
    Status rewriteInPlace(mode_t mode);
    void discard();

    std::string target_;      // resolved path of the target
    std::string base_;        // its last element
    UniqueFd dirFd_;          // its directory
    UniqueFd targetFd_;       // the target, open for writing (never truncated here)
    struct stat original_ {};
    UniqueFd fd_;             // the new file
    std::string path_;        // a path that opens it
    std::string namedPath_;   // its name in the directory, when it has one
    std::string tempDir_;     // private directory holding it when the directory cannot
    std::string privateDir_;  // private directory beside the target holding a named one
    bool committed_ = false;
};

// Where an output file goes: its directory, open, the last component of
// its path, and what that names now (not followed; nothing when it is
// free). A last component that is a symbolic link, dangling or not, is
// refused ("refusing to write <path>: it is a symbolic link"): an output is
// never written through a link, which could send it anywhere. A directory
// that cannot be opened reads "open <path>: <reason>".
struct OutputPlace {
    UniqueFd dir;
    std::string name;
    std::optional<struct stat> existing;
};
Result<OutputPlace> OpenOutputPlace(const std::string& path);
// The same for the name `at` in its directory.
Result<OutputPlace> OpenOutputPlaceAt(const FileAt& at);

// The link rule of OpenOutputPlace alone, asked before work whose result
// would go to `path`: fails only when its last component is a symbolic link
// (other problems are the writer's to report).
Status CheckOutputPath(const std::string& path);

// Permission bits 0666 less the process's file-creation mask, read without
// changing the mask (other threads may be creating files meanwhile).
mode_t CreationMode();

// Writes `data` as the whole contents of the output file `path`, so that
// a failure (a full disk, the program killed) leaves the previous file
// whole: an existing regular file is replaced as FileReplacement does (it
// keeps its owner and mode); a new one is made complete, without a name,
// and then linked in, with mode 0666 less the umask. An existing path that
// is no regular file (a device such as /dev/null) is written in place. A
// symbolic link is refused as OpenOutputPlace says, and nothing is written.
// Errors read "open <path>: <reason>" or "write <path>: <reason>".
Status WriteOutputFile(const std::string& path, std::string_view data);

// How an existing FIFO among the output paths is opened: read-write, so
// that the opening does not wait for a reader (what WriteOutputFile does),
// or write-only, waiting for the reader that is to take output written
// as it comes.
enum class FifoOpen { kNoWait, kWaitForReader };

// An output file whose contents are written as they come, and put in place
// by Commit as WriteOutputFile puts its data (WriteOutputFile is Open, Write
// and Commit): until then the path names the previous file, or nothing, and
// an OutputFile let go without Commit leaves nothing behind. An existing
// path that is no regular file (a device, a FIFO) is written as the data
// comes. Errors read as those of WriteOutputFile.
class OutputFile {
public:
    static Result<OutputFile> Open(const std::string& path, FifoOpen fifo = FifoOpen::kNoWait);
    // The same for the name `at` in its directory, which is written and
    // replaced through the directory's descriptor.
    static Result<OutputFile> OpenAt(const FileAt& at);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Adds `data` after what was written.
    Status Write(std::string_view data);
    // Puts the file in place. Nothing is written after it.
    Status Commit();

private:
    enum class Kind {
        kReplacement,  // an existing regular file, replaced
        kUnnamed,      // a new file, named when committed
        kNamed,        // a new file named at once (a file system without unnamed files)
        kInPlace,      // an existing device or FIFO
    };
    OutputFile() = default;
    static Result<OutputFile> open(const std::string& path, FifoOpen fifo, int attempt, const FileAt* at);
    Status linkUnnamed();
    Status copyInto(OutputFile& other);

    std::string path_;
    FifoOpen fifo_ = FifoOpen::kNoWait;
    int attempt_ = 0;  // names found taken meanwhile, before this one
    Kind kind_ = Kind::kUnnamed;
    UniqueFd dir_;
    std::string name_;
    std::optional<FileAt> at_;
    std::optional<FileReplacement> replacement_;
    UniqueFd fd_;  // the file written, but for a replacement
    uint64_t size_ = 0;
    bool settled_ = false;  // committed, or nothing of it left to remove
};
inline Status WriteOutputFile(const std::string& path, const std::vector<uint8_t>& data) {
    return WriteOutputFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace base
