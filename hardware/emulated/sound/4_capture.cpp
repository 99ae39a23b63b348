#include "4_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include "2_renderer.h"

namespace emulated::sound
{

namespace
{

using Io = CaptureFile::Io;

sf_count_t io_length(void *user)
{
    return static_cast<Io *>(user)->length;
}

sf_count_t io_seek(sf_count_t offset, int whence, void *user)
{
    Io &io = *static_cast<Io *>(user);
    off_t base = whence == SEEK_CUR ? io.position : whence == SEEK_END ? io.length : 0;
    io.position = base + offset;
    return io.position;
}

sf_count_t io_read(void *, sf_count_t, void *)
{
    return 0;  // a file that is only written
}

// Whole or not at all as far as the header goes: the length counts only bytes the system took.
sf_count_t io_write(const void *data, sf_count_t count, void *user)
{
    Io &io = *static_cast<Io *>(user);
    const char *bytes = static_cast<const char *>(data);
    sf_count_t done = 0;
    while (done < count && io.error == 0) {
        ssize_t written =
            pwrite(io.fd, bytes + done, static_cast<size_t>(count - done), io.position + done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            io.error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += written;
    }
    io.position += done;
    if (io.position > io.length) {
        io.length = io.position;
    }
    return done;
}

sf_count_t io_tell(void *user)
{
    return static_cast<Io *>(user)->position;
}

SF_VIRTUAL_IO io_calls = {io_length, io_seek, io_read, io_write, io_tell};

constexpr off_t header_bytes = 44;

}  // namespace

CaptureFile::CaptureFile(const char *path) : path_(path)
{
    // Opened here rather than by libsndfile, for the system's own words when it cannot be.
    io_.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (io_.fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    SF_INFO info{};
    info.samplerate = output_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open_virtual(&io_calls, SFM_WRITE, &info, &io_);
    if (file_ != nullptr) {
        // libsndfile's first header counts a RIFF chunk of 8 bytes; the one it writes from the
        // file's length is whole. From then on it writes one after every write of samples.
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    }
    if (file_ == nullptr || io_.error != 0 || io_.length != header_bytes) {
        error_ = io_.error != 0     ? std::strerror(io_.error)
                 : file_ == nullptr ? sf_strerror(nullptr)
                                    : "libsndfile wrote no 44-byte header";
        if (file_ != nullptr) {
            sf_close(file_);
            file_ = nullptr;
        }
        ::close(io_.fd);
        io_.fd = -1;
    }
}

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::write(const std::vector<int16_t> &samples)
{
    if (file_ == nullptr || !failure_.empty()) {
        return failure_.empty();
    }
    if (!samples.empty()) {
        sf_write_short(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
    }
    if (io_.error == 0) {
        return true;
    }
    // The part of a sample that made it counts for nothing: the header is rewritten to the
    // whole samples (its bytes lie inside the file and still go in), then the rest is cut off.
    int reason = io_.error;
    off_t end = io_.length;
    io_.length = header_bytes + (end - header_bytes) / 2 * 2;
    io_.error = 0;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    io_.error = reason;  // and nothing more is written
    if (io_.length != end && ftruncate(io_.fd, io_.length) != 0) {
        io_.length = end;
    }
    char line[160];
    std::snprintf(
        line, sizeof line, " could not be written (%s): it holds the first %.3f s of the sound",
        std::strerror(reason), static_cast<double>(io_.length - header_bytes) / 2 / output_hz);
    failure_ = "bliptune: BLIPTUNE_CAPTURE=" + path_ + line;
    return false;
}

void CaptureFile::close()
{
    if (file_ != nullptr) {
        sf_close(file_);  // after a failure its last header goes nowhere: the file is complete
        file_ = nullptr;
        ::close(io_.fd);
        io_.fd = -1;
    }
}

}  // namespace emulated::sound
