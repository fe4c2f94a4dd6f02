// Where quilan-invoke's result goes: standard output, or a file that is
// replaced only by a complete result.
#ifndef QN_INVOKE_OUTPUT_FILE_H
#define QN_INVOKE_OUTPUT_FILE_H

#include <cstdio>
#include <string>

namespace invoke {

// Standard output gets a descriptor of its own and descriptor 1 is pointed
// at standard error, so that anything the library prints there cannot mix
// with the result.
//
// A file is written as a temporary file beside it (same directory, a new
// name made with O_EXCL, so no link is followed there; mode 0666 less the
// umask, as a new file gets), which is renamed over the file by finish()
// when the result is to be kept; otherwise, and on SIGINT, SIGTERM or
// SIGHUP, the temporary file is removed and the file stays as it was.
// A file that is a symbolic link is written where the link points. A file
// that exists and is no regular file (/dev/null, a pipe) is written in
// place.
class output_file {
public:
    output_file() = default;
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Opens path, or standard output for an empty path; false with a
    // message in *err.
    bool open(const std::string &path, std::string *err);
    FILE *stream() const { return out_; }
    // Whether the result goes to a terminal.
    bool terminal() const { return terminal_; }

    // Flushes and closes the stream; with keep, the temporary file takes the
    // file's place, else it is removed. The write-error status when anything
    // written was lost or the file could not be replaced (a message on
    // standard error), else status.
    int finish(bool keep, int status);

private:
    void discard();
    FILE *out_ = nullptr;
    std::string name_;  // the file as given, empty for standard output
    std::string path_;  // the file written: a link's target
    std::string temp_;  // the temporary file, empty when written in place
    bool terminal_ = false;
};

}  // namespace invoke

#endif
