// The capture: the rendered sound as a 16-bit PCM mono 48 kHz WAV file.
//
// The file is a valid WAV file at every moment: a full header with no data as soon as it
// exists, and after every write a header that counts what the file holds, never more. The
// samples go first and the header after them, so a process killed in between leaves a header
// that counts a block less than the file holds. A write that fails (a full disk, a file-size
// limit, an I/O error) ends the capture there: the file keeps its whole samples and a header
// that counts them, and failure() says what happened.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct sf_private_tag;

namespace emulated::sound
{

class CaptureFile
{
  public:
    // Writes the header at the start of the file open on `fd` (the host's, which it keeps; a
    // longer file is cut to the header once it is written). On failure error() says why.
    // `named_as` is how the user asked for the file, for the line that says a write failed.
    CaptureFile(int fd, std::string named_as);
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    bool is_open() const { return file_ != nullptr; }
    const std::string &error() const { return error_; }

    // False when this write failed; from then on nothing more is written.
    bool write(const std::vector<int16_t> &samples);
    // Once a write has failed: one line that names the file and the reason.
    const std::string &failure() const { return failure_; }
    // Completes the header; later writes go nowhere.
    void close();

    // libsndfile's file access, on our descriptor (public for its callbacks only).
    struct Io {
        int fd = -1;
        off_t position = 0;
        off_t length = 0;  // what the file holds, as far as we have written it
        int error = 0;     // the errno of the first write that failed
        // Until the first whole header is made, what libsndfile writes stays here.
        bool holding = true;
        unsigned char held[64] = {};
    };

  private:
    std::string named_as_;
    Io io_;
    sf_private_tag *file_ = nullptr;
    std::string error_;
    std::string failure_;
};

}  // namespace emulated::sound
